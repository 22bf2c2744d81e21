# Entry of the benchmark workload: a stack, then main, which never returns.
        .set    noreorder
        .section .text.start, "ax"
        .globl  _start
_start:
        la      $sp, stack_top
        jal     main
        nop
1:      b       1b
        nop
