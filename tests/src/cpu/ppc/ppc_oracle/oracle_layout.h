/* The record that carries one machine state between the host and the PowerPC runner, shared by the runner (C and
   assembly) and the host side. Every field is big-endian, as the guest writes it. Offsets only: this file is
   included from assembly too. */
#ifndef AEROLITH_ORACLE_LAYOUT_H_
#define AEROLITH_ORACLE_LAYOUT_H_

#define ORACLE_GPR(n) ((n) * 8) /* 32 x 8 bytes; r1 and r31 belong to the runner */
#define ORACLE_CTR 0x100
#define ORACLE_LR 0x108
#define ORACLE_CR 0x110
#define ORACLE_XER 0x114
#define ORACLE_TAKEN 0x118 /* out: 1 when the case left through its "taken" label */
#define ORACLE_TRAPS 0x11C /* out: SIGTRAPs seen while the case ran */
#define ORACLE_SAVED_LR 0x120 /* runner's own cells */
#define ORACLE_SAVED_R2 0x128
#define ORACLE_SAVED_R13 0x130
#define ORACLE_MEM 0x140 /* copied to and from the scratch block around every run */
#define ORACLE_MEM_SIZE 0x100
#define ORACLE_FPR(n) (0x240 + (n) * 8) /* f0 ... f31, raw images */
#define ORACLE_FPSCR 0x340 /* 8 bytes: in, the image mtfsf loads (RN in the low bits); out, what mffs reads */
#define ORACLE_VSCR 0x350 /* 16 bytes: in, the vector mtvscr loads (NJ); out, what mfvscr reads */
#define ORACLE_VR(n) (0x360 + (n) * 16) /* v0 ... v31, memory order */
#define ORACLE_RECORD_SIZE 0x560 /* a multiple of 16, so every record's vectors stay aligned */

/* The scratch block lives at this guest address in both runners and in the host's guest memory, so addresses
   compare exactly. */
#define ORACLE_SCRATCH 0x20000000

/* One entry of the case table the generated assembly provides (48 bytes). */
#define ORACLE_CASE_ENTER 0 /* u64: code address */
#define ORACLE_CASE_BODY 8 /* u64: address of the first word of the case's own instructions */
#define ORACLE_CASE_WORDS 16 /* u32 */
#define ORACLE_CASE_FIRST 20 /* u32: index of its first record */
#define ORACLE_CASE_COUNT 24 /* u32: number of records */
#define ORACLE_CASE_SIZE 32

#endif
