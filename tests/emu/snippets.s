@ Test programs of the emulated core, one entry point each (the test
@ points the reset vector at the one it runs). They talk to the board's
@ register models as the firmware does: NVIC, SysTick, a timer's counter.
@ A run leaves its record in RAM: `log` holds the markers of what ran, in
@ order (at most 64).
    .syntax unified
    .thumb
    .cpu cortex-m4
    .fpu fpv4-sp-d16

    .equ NVIC_ISER0, 0xE000E100
    .equ NVIC_ISPR0, 0xE000E200
    .equ NVIC_IPR0, 0xE000E400
    .equ SYST_CSR, 0xE000E010
    .equ SYST_RVR, 0xE000E014
    .equ SYST_CVR, 0xE000E018
    .equ RCC_CR, 0x40021000
    .equ RCC_APB2ENR, 0x40021018
    .equ RCC_APB1ENR, 0x4002101C
    .equ TIM4_CR1, 0x40000800
    .equ TIM4_EGR, 0x40000814
    .equ TIM4_CNT, 0x40000824
    .equ TIM4_PSC, 0x40000828
    .equ TIM4_ARR, 0x4000082C
    .equ USART1_CR1, 0x40013800
    .equ USART1_BRR, 0x4001380C
    .equ USART1_ISR, 0x4001381C
    .equ USART1_TDR, 0x40013828

    .equ IRQ_A, 9       @ low priority, may pend B or C (mode)
    .equ IRQ_B, 30      @ high priority
    .equ IRQ_C, 40      @ A's priority
    .equ IRQ_EVEN, 41   @ its vector lacks the Thumb bit
    .equ IRQ_F1, 42     @ returns with 0xFFFFFFF1
    .equ IRQ_F5, 43     @ returns with 0xFFFFFFF5
    .equ IRQ_FD, 44     @ returns with 0xFFFFFFFD
    .equ IRQ_FP, 45     @ uses the FPU

@ Appends \value to the log, r0-r3 clobbered.
    .macro LOG value
    ldr r0, =log_count
    ldr r1, [r0]
    cmp r1, #64
    bhs 9f
    ldr r2, =log
    movs r3, #\value
    str r3, [r2, r1, lsl #2]
    adds r1, #1
    str r1, [r0]
9:
    .endm

@ Enables device interrupt \irq at priority \priority; r0-r1 clobbered.
    .macro ENABLE irq, priority
    ldr r0, =NVIC_IPR0 + \irq
    movs r1, #\priority
    strb r1, [r0]
    ldr r0, =NVIC_ISER0 + 4 * (\irq / 32)
    ldr r1, =1 << (\irq % 32)
    str r1, [r0]
    .endm

@ Makes device interrupt \irq pending; r0-r1 clobbered.
    .macro PEND irq
    ldr r0, =NVIC_ISPR0 + 4 * (\irq / 32)
    ldr r1, =1 << (\irq % 32)
    str r1, [r0]
    .endm

@ What A pends besides logging (see irq_a); r0-r1 clobbered.
    .macro SET_MODE value
    ldr r0, =mode
    movs r1, #\value
    str r1, [r0]
    .endm

@ SysTick every 1 ms at the reset clock (8 MHz), interrupt on.
    .macro SYSTICK_1MS
    ldr r0, =SYST_RVR
    ldr r1, =7999
    str r1, [r0]
    ldr r0, =SYST_CVR
    movs r1, #0
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    .endm

@ A test program's entry: clears the log and the other data first (there is
@ no start-up code: RAM holds the core's paint at reset).
    .macro ENTRY name
    .thumb_func
    .global \name
\name:
    bl clear_data
    .endm

    .section .isr_vector, "a"
    .word _estack
    .word Reset_Handler
    .rept 13
    .word Default_Handler
    .endr
    .word SysTick_Handler
    .rept IRQ_A
    .word Default_Handler
    .endr
    .word irq_a
    .rept IRQ_B - IRQ_A - 1
    .word Default_Handler
    .endr
    .word irq_b
    .rept IRQ_C - IRQ_B - 1
    .word Default_Handler
    .endr
    .word irq_c
    .word even_target
    .word irq_f1
    .word irq_f5
    .word irq_fd
    .word irq_fp
    .rept 82 - IRQ_FP - 1
    .word Default_Handler
    .endr

    .bss
    .align 2
    .global log_count, log, mode, ticks, saved_sp, fp_seen, wait_end
log_count: .space 4
log: .space 64 * 4
mode: .space 4
ticks: .space 4
saved_sp: .space 4
@ CONTROL before the interrupt, CONTROL and LR in the handler, S0 after it.
fp_seen: .space 16
@ Where a wait for a byte's end ended: SysTick's count, the ticks, and a
@ word of the program's.
wait_end: .space 12

    .text

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    wfi
    b Reset_Handler

    .thumb_func
clear_data:
    ldr r0, =_sbss
    ldr r1, =_ebss
    movs r2, #0
1:  cmp r0, r1
    bhs 2f
    str r2, [r0], #4
    b 1b
2:  bx lr

    .thumb_func
park:
    wfi
    b park

    .thumb_func
Default_Handler:
    LOG 0xEE
    b Default_Handler

    .thumb_func
SysTick_Handler:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    LOG 0x15
    bx lr

@ A: 1, pends B (mode bit 0) and C (mode bit 1), then 2.
    .thumb_func
irq_a:
    push {r4, lr}
    LOG 1
    ldr r4, =mode
    ldr r4, [r4]
    tst r4, #1
    beq 1f
    PEND IRQ_B
    isb
1:  tst r4, #2
    beq 2f
    PEND IRQ_C
    isb
2:  LOG 2
    @ What a C handler may leave in the caller-saved registers.
    movs r0, #0xDE
    movs r1, #0xAD
    movs r2, #0xBE
    movs r3, #0xEF
    mov r12, r0
    .global irq_a_return
irq_a_return:
    pop {r4, pc}

    .thumb_func
irq_b:
    LOG 3
    bx lr

    .thumb_func
irq_c:
    LOG 4
    bx lr

@ Not a Thumb function: its address in the vector table is even.
even_target:
    bx lr

    .thumb_func
irq_f1:
    movs r0, #14
    mvns r0, r0
    bx r0

    .thumb_func
irq_f5:
    movs r0, #10
    mvns r0, r0
    bx r0

@ Notes CONTROL and LR as the handler starts, then uses S0.
    .thumb_func
irq_fp:
    ldr r1, =fp_seen
    mrs r0, control
    str r0, [r1, #4]
    str lr, [r1, #8]
    ldr r0, =0x40490FDB
    vmov s0, r0
    bx lr

    .thumb_func
irq_fd:
    movs r0, #2
    mvns r0, r0
    bx r0

@ Pends A with the registers set; stores them all after the handler ran.
    ENTRY take_and_return
    SET_MODE 0
    ENABLE IRQ_A, 0x80
    ldr r4, =0x44444444
    ldr r5, =0x55555555
    ldr r6, =0x66666666
    ldr r7, =0x77777777
    ldr r8, =0x88888888
    ldr r9, =0x99999999
    ldr r10, =0xAAAAAAAA
    ldr r11, =0xBBBBBBBB
    ldr r12, =0xCCCCCCCC
    PEND IRQ_A
    movs r0, #0xA0
    movs r1, #0xA1
    movs r2, #0xA2
    movs r3, #0xA3
    isb
    push {r0-r12}
    mov r0, sp
    ldr r1, =saved_sp
    str r0, [r1]
    LOG 0x77
    b park

@ A pends B (higher priority): B runs inside A.
    ENTRY nesting
    movs r4, #1
    b run_a

@ A pends C (A's priority): C runs once A has returned.
    ENTRY tail_chain
    movs r4, #2
    b run_a

    .thumb_func
run_a:
    ldr r0, =mode
    str r4, [r0]
    ENABLE IRQ_A, 0x80
    ENABLE IRQ_B, 0x40
    ENABLE IRQ_C, 0x80
    PEND IRQ_A
    isb
    LOG 0x77
    b park

@ PRIMASK holds A back until it is cleared.
    ENTRY primask
    cpsid i
    SET_MODE 0
    ENABLE IRQ_A, 0x80
    PEND IRQ_A
    isb
    LOG 0x10
    cpsie i
    LOG 0x11
    b park

@ Sleeps three times; SysTick ends each sleep.
    ENTRY wfi_systick
    SYSTICK_1MS
    movs r4, #3
1:  wfi
    LOG 0x20
    subs r4, #1
    bne 1b
    b park

@ Sleeps with PRIMASK set for good: the ticks of a batched sleep run in it.
    ENTRY masked_sleep
    SYSTICK_1MS
    cpsid i
1:  wfi
    b 1b

@ 1000 turns of three single-cycle instructions and the branch back.
    ENTRY count_loop
    ldr r0, =1000
    .global count_loop_turn
count_loop_turn:
    adds r1, #1
    subs r0, #1
    bne count_loop_turn
    b park

@ The same with a register read in each turn.
    ENTRY register_loop
    ldr r0, =1000
    ldr r3, =RCC_CR
    .global register_loop_turn
register_loop_turn:
    ldr r2, [r3]
    subs r0, #1
    bne register_loop_turn
    b park

@ Sends a byte at 1200 baud (8.3 ms a frame) with SysTick on; r0-r1
@ clobbered.
    .macro SLOW_BYTE
    SYSTICK_1MS
    ldr r0, =RCC_APB2ENR
    ldr r1, =1 << 14        @ USART1EN
    str r1, [r0]
    ldr r0, =USART1_BRR
    ldr r1, =6667
    str r1, [r0]
    ldr r0, =USART1_CR1
    movs r1, #9             @ UE | TE
    str r1, [r0]
    ldr r0, =USART1_TDR
    movs r1, #0x55
    str r1, [r0]
    .endm

@ Notes SysTick's count and the ticks in wait_end; r0-r1 clobbered.
    .macro NOTE_WAIT_END
    ldr r0, =SYST_CVR
    ldr r0, [r0]
    ldr r1, =wait_end
    str r0, [r1]
    ldr r0, =ticks
    ldr r0, [r0]
    str r0, [r1, #4]
    .endm

@ Waits for the byte's end (TC) with nothing but loads in its turns. A
@ turn is two blocks, the read early in the first.
    ENTRY poll_flag
    SLOW_BYTE
    ldr r3, =USART1_ISR
1:  ldr r2, [r3]
    b 2f
2:  .rept 20
    nop
    .endr
    lsls r2, r2, #25        @ TC into N
    bpl 1b
    NOTE_WAIT_END
    b park

@ The same, counting its turns in memory (the registers start each turn
@ alike).
    ENTRY poll_flag_storing
    SLOW_BYTE
    ldr r3, =USART1_ISR
    ldr r4, =wait_end
1:  ldr r5, [r4, #8]
    adds r5, #1
    str r5, [r4, #8]
    movs r5, #0
    ldr r2, [r3]
    lsls r2, r2, #25
    bpl 1b
    NOTE_WAIT_END
    b park

@ The same, counting its turns in a register.
    ENTRY poll_flag_counting
    SLOW_BYTE
    ldr r3, =USART1_ISR
    movs r4, #0
1:  adds r4, #1
    ldr r2, [r3]
    lsls r2, r2, #25
    bpl 1b
    NOTE_WAIT_END
    str r4, [r1, #8]
    b park

@ Waits for TIM4, counting at 2 kHz, to count 9, SysTick ticking
@ meanwhile: the value read changes every 500 us.
    ENTRY poll_count
    SYSTICK_1MS
    ldr r0, =RCC_APB1ENR
    movs r1, #4             @ TIM4EN
    str r1, [r0]
    ldr r0, =TIM4_PSC
    ldr r1, =3999
    str r1, [r0]
    ldr r0, =TIM4_ARR
    ldr r1, =0xFFFF
    str r1, [r0]
    ldr r0, =TIM4_EGR
    movs r1, #1             @ UG: the prescaler now
    str r1, [r0]
    ldr r0, =TIM4_CR1
    movs r1, #1             @ CEN
    str r1, [r0]
    ldr r3, =TIM4_CNT
1:  ldr r2, [r3]
    cmp r2, #9
    blo 1b
    NOTE_WAIT_END
    b park

@ Goes 200 bytes deep, then lets A stack its frame below that.
    ENTRY deep_stack
    sub sp, #200
    movs r0, #0
    str r0, [sp]
    SET_MODE 0
    ENABLE IRQ_A, 0x80
    PEND IRQ_A
    isb
    add sp, #200
    b park

@ With the FPU in use, the frame holds the FP context: S0 comes back.
    ENTRY fp_frame
    ldr r0, =0x3F800000
    vmov s0, r0
    ldr r1, =fp_seen
    mrs r0, control
    str r0, [r1]
    ENABLE IRQ_FP, 0x80
    PEND IRQ_FP
    isb
    ldr r1, =fp_seen
    vmov r0, s0
    str r0, [r1, #12]
    b park

@ Faults.
    ENTRY branch_nowhere
    ldr r0, =0x30000001
    blx r0
    b park

    ENTRY undefined
    nop
    udf #0
    b park

    ENTRY write_flash
    ldr r0, =0x08000100
    str r0, [r0]
    b park

    ENTRY read_nothing
    ldr r0, =0x40000C00
    ldr r1, [r0]
    b park

    ENTRY breakpoint
    bkpt #0
    b park

    ENTRY supervisor_call
    svc #0
    b park

    ENTRY even_vector
    ENABLE IRQ_EVEN, 0x80
    PEND IRQ_EVEN
    isb
    b park

    ENTRY return_f1
    ENABLE IRQ_F1, 0x80
    PEND IRQ_F1
    isb
    b park

    ENTRY return_f5
    ENABLE IRQ_F5, 0x80
    PEND IRQ_F5
    isb
    b park

    ENTRY return_fd
    ENABLE IRQ_FD, 0x80
    PEND IRQ_FD
    isb
    b park

@ Recursion 100 bytes a level, slow enough for SysTick to come in between.
    ENTRY overflow
    SYSTICK_1MS
    .thumb_func
recurse:
    push {r4-r11, lr}
    sub sp, #64
    ldr r0, =4000
1:  subs r0, #1
    bne 1b
    bl recurse
    .ltorg
