/* oracle_call(code, record): runs one case. The case's code treats every register but r1 and r31 as machine state,
   so this saves the caller's non-volatile registers, points r31 at the record and calls the case through CTR. */
#include "oracle_macros.inc"

#ifdef __powerpc64__
  .section ".opd", "aw"
  .align 3
  .globl oracle_call
oracle_call:
  .quad .oracle_call, .TOC.@tocbase, 0
  .text
.oracle_call:
#else
  .text
  .globl oracle_call
oracle_call:
#endif
  mflr r0
  STG r0, LR_SAVE(r1)
  STGU r1, -(24 * 8 + 64)(r1)
  STG r2, 64(r1)
  STG r13, 72(r1)
  .irp n, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
  STG r\n, (80 + (\n - 14) * 8)(r1)
  .endr
  mfcr r0
  stw r0, 56(r1)
  mr r31, r4
  mtctr r3
  bctrl
  lwz r0, 56(r1)
  mtcrf 0xff, r0
  .irp n, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
  LDG r\n, (80 + (\n - 14) * 8)(r1)
  .endr
  LDG r13, 72(r1)
  LDG r2, 64(r1)
  addi r1, r1, (24 * 8 + 64)
  LDG r0, LR_SAVE(r1)
  mtlr r0
  blr

  .section .note.GNU-stack, "", @progbits
