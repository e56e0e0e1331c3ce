# The caller's and the callee's side of the host ABI on 32-bit Windows, written by hand so the
# test does not trust the compiler that built the library. See abi_test.cpp for the layout of
# _KxAbi.

        .text

# void KxAbiCall(void): calls _KxAbi.Fn with EAX, EDX, ECX loaded and _KxAbi.Count stack words
# pushed (Stack[0] ends at the lowest address), the callee-saved registers holding sentinels.
# Stores EAX after the call, ESP after the call minus ESP before the pushes, and the
# callee-saved registers after the call.
        .globl  _KxAbiCall
_KxAbiCall:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %esp, SavedEsp
        andl    $-16, %esp
        movl    %esp, EspBefore
        movl    _KxAbi+16, %ecx
1:      testl   %ecx, %ecx
        jz      2f
        pushl   _KxAbi+16(,%ecx,4)      # Stack[ecx - 1]
        decl    %ecx
        jmp     1b
2:      movl    $0x0B0B0B0B, %ebx
        movl    $0x05050505, %esi
        movl    $0x0D0D0D0D, %edi
        movl    $0x0E0E0E0E, %ebp
        movl    _KxAbi+4, %eax
        movl    _KxAbi+8, %edx
        movl    _KxAbi+12, %ecx
        call    *_KxAbi
        movl    %eax, _KxAbi+36
        movl    %esp, %eax
        subl    EspBefore, %eax
        movl    %eax, _KxAbi+40
        movl    %ebx, _KxAbi+44
        movl    %esi, _KxAbi+48
        movl    %edi, _KxAbi+52
        movl    %ebp, _KxAbi+56
        movl    SavedEsp, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

# Entry stubs of the host callbacks: the library passes the bound object in EAX and the
# texts in EDX (and ECX), nothing on the stack. They hand the registers to C++ handlers.
        .globl  _KxAbiLogStub
_KxAbiLogStub:
        pushl   %ecx
        pushl   %edx
        pushl   %eax
        call    _KxAbiOnLog
        addl    $12, %esp
        ret

        .globl  _KxAbiCardIDStub
_KxAbiCardIDStub:
        pushl   %edx
        pushl   %eax
        call    _KxAbiOnCardID
        addl    $8, %esp
        ret

# The event callback's: the bound object in EAX, the record in EDX.
        .globl  _KxAbiEventStub
_KxAbiEventStub:
        pushl   %edx
        pushl   %eax
        call    _KxAbiOnEvent
        addl    $8, %esp
        ret

        .bss
        .balign 4
SavedEsp:
        .space  4
EspBefore:
        .space  4
