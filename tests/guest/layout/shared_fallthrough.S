/* g runs on into f's code, so two functions reach the same blocks and the recompiler gives that
   code entries of its own, over more than one round. Exits with g(f(3, -1) + 18, -9) = 11. */
        .text
        .globl "_entry@0"
"_entry@0":
        push $-1
        push $3
        call _f
        add $8, %esp
        add $18, %eax
        push $-9
        push %eax
        call _g
        add $8, %esp
        push %eax
        call *__imp__exit
_g:     nop
_f:     mov 4(%esp), %eax
        mov 8(%esp), %edx
        test %eax, %eax
        jle 1f
        test %edx, %edx
        jle 2f
3:      ret
1:      test %edx, %edx
        jle 2f
        ret
2:      lea (%eax,%edx,1), %eax
        jmp 3b
