/* A call to exit through the import table, one byte of padding, then the next function: code
   after a call that never returns belongs to whatever follows it. Exits with f(3, -1) = 2. */
        .text
        .globl "_entry@0"
"_entry@0":
        push $-1
        push $3
        call _f
        add $8, %esp
        push %eax
        call *__imp__exit
        nop
/* f(a, b): a when both are positive or a is not; a + b otherwise. Its blocks join through a
   jmp back to an earlier ret. */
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
