# Boot sector of the busy guest: a machine that writes 16 MiB of its memory
# over and over, one word in each 4 KiB page, as fast as it can. A live
# migration has to send every written page again; over a link slower than the
# guest writes, its copy passes never get to an end.
#
# It enables the A20 line, loads FS with a flat 4 GiB data segment in
# protected mode and returns to real mode with that segment still in FS
# ("unreal mode"), so that 32-bit addresses above 1 MiB can be written.
# Assembled by tests/e2e/CMakeLists.txt into a 512-byte image.
    .code16
    .text
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %ss
    mov $0x7c00, %sp
    in $0x92, %al           # fast A20 gate
    or $2, %al
    and $0xfe, %al          # (bit 0 would reset the machine)
    out %al, $0x92
    lgdtl gdtr
    mov %cr0, %eax
    or $1, %al
    mov %eax, %cr0          # protected mode
    jmp 1f
1:  mov $8, %bx
    mov %bx, %fs            # the flat segment
    and $0xfe, %al
    mov %eax, %cr0          # back to real mode; FS keeps its 4 GiB limit
    jmp 2f
2:  mov $1, %ecx            # the value written, one more on every round
round:
    mov $0x100000, %ebx     # from 1 MiB
page:
    mov %ecx, %fs:(%ebx)
    add $0x1000, %ebx
    cmp $0x1100000, %ebx    # to 17 MiB
    jb page
    inc %ecx
    jmp round

    .p2align 3
gdt:
    .quad 0
    .quad 0x00cf92000000ffff  # data, base 0, limit 4 GiB, writable
gdtr:
    .word gdtr - gdt - 1
    .long gdt

    .org 510
    .word 0xaa55
