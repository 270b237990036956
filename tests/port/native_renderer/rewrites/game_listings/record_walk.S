# The game's record walk (0x826092B8) as its instructions stand, for the cross assembler; the tests' translator turns
# the build into translated code, which the rewrite's tests compare against (r3 = the first record).
  .text
  .globl record_walk
  .type record_walk,@function
record_walk:
  lis r7,0x8299
  ori r7,r7,0x8A00
  lis r8,0x8299
  ori r8,r8,0x8B00
  li r6,1
  li r10,0
  mr r11,r3
.Lrecord:
  lhz r9,0(r11)
  rlwinm r4,r9,29,3,29
  lwzx r5,r7,r4
  clrlwi r12,r9,27
  slw r12,r6,r12
  or r12,r5,r12
  stwx r12,r7,r4
  slwi r4,r9,2
  lhz r12,2(r11)
  cmpwi cr6,r12,0
  beq cr6,.Lfixed
  lhz r9,4(r11)
  addi r3,r11,8
  add r3,r3,r9
  stwx r3,r8,r4
  mr r9,r4
  add r11,r3,r12
  b .Lnext
.Lfixed:
  lwz r9,8(r11)
  stwx r9,r8,r4
  addi r11,r11,12
.Lnext:
  lhz r12,0(r11)
  cmpwi cr6,r12,0
  bne cr6,.Lrecord
  addi r3,r11,8
  blr
  .size record_walk,.-record_walk

# The image's entry, which the translator asks for.
  .globl _start
_start:
  b record_walk
