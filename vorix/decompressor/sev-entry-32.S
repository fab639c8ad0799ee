/*
 * The SEV routines of the boot-protocol road's 32-bit entry code: the C-bit
 * position, a #VC handler that answers CPUID through the GHCB MSR protocol
 * (so that CPUID works in an SEV-ES guest before 64-bit mode), the table
 * that holds it, and the check that page tables with the C-bit read memory
 * back unchanged.
 *
 * The code runs wherever the image was loaded: data is reached relative to
 * the address a CALL pushes. Every routine keeps the registers it does not
 * return a value in.
 */

#define MSR_GHCB 0xc0010130
#define MSR_SEV_STATUS 0xc0010131
#define GHCB_CPUID_REQUEST 0x004
#define GHCB_CPUID_RESPONSE 0x005
#define GHCB_TERMINATE_GENERAL 0x100	/* set 0, reason 0 */
#define EXIT_CPUID 0x72
#define SELECTOR_CODE32 0x08
#define VC_VECTOR 29

/* VMGEXIT is REP VMMCALL. */
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9

	.section .text.sev_entry_32, "ax"
	.code32

/*
 * The C-bit position (CPUID 0x8000001f EBX bits 5:0) in EAX when CPUID
 * reports SEV and the SEV status MSR has SEV active; else 0. The MSR is
 * read only once CPUID has said it exists.
 */
	.globl read_sev_cbit_position
	.hidden read_sev_cbit_position
	.type read_sev_cbit_position, @function
read_sev_cbit_position:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x8000001f, %eax
	jb	1f
	movl	$0x8000001f, %eax
	cpuid
	btl	$1, %eax
	jnc	1f
	movl	%ebx, %esi
	andl	$0x3f, %esi
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	btl	$0, %eax
	jnc	1f
	movl	%esi, %eax
	jmp	2f
1:	xorl	%eax, %eax
2:	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size read_sev_cbit_position, . - read_sev_cbit_position

/*
 * One register of a CPUID function through the MSR protocol: register
 * index (0-3: EAX, EBX, ECX, EDX) in EAX, function in EDX. Returns EAX 0
 * and the value in EDX, or EAX -1 for an answer of the wrong form.
 */
	.type msr_cpuid_request_32, @function
msr_cpuid_request_32:
	pushl	%ecx
	shll	$30, %eax
	orl	$GHCB_CPUID_REQUEST, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	VMGEXIT
	rdmsr
	andl	$0x3fffffff, %eax	/* bits 29:12 must be zero, 11:0 the response */
	cmpl	$GHCB_CPUID_RESPONSE, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret
	.size msr_cpuid_request_32, . - msr_cpuid_request_32

/*
 * The #VC handler (vector 29). The processor pushed EFLAGS, CS, EIP and
 * the error code (the exit code); only CPUID (exit code 0x72) is handled.
 * The saved registers, from ESP: EDX, ECX, EBX, EAX, error code, EIP.
 */
	.type handle_vc_32bit, @function
handle_vc_32bit:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	cmpl	$EXIT_CPUID, 16(%esp)
	jne	.Lvc_fail
	movl	12(%esp), %ebx		/* the function */

	movl	$0, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 12(%esp)		/* EAX */
	movl	$1, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 8(%esp)		/* EBX */
	movl	$2, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 4(%esp)		/* ECX */
	movl	$3, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 0(%esp)		/* EDX */

	/* The hypervisor must not hide SEV. */
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001f, 12(%esp)
	jb	.Lvc_fail
1:	cmpl	$0x8000001f, %ebx
	jne	2f
	btl	$1, 12(%esp)
	jnc	.Lvc_fail
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp		/* the error code */
	addl	$2, (%esp)		/* past CPUID */
	iret

	/* Ask the hypervisor to end the guest; ask again after every wake-up. */
.Lvc_fail:
	movl	$MSR_GHCB, %ecx
	movl	$GHCB_TERMINATE_GENERAL, %eax
	xorl	%edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp	.Lvc_fail
	.size handle_vc_32bit, . - handle_vc_32bit

/*
 * A 32-bit interrupt gate: handler in EAX, vector in EDX, table base in
 * ECX. Low word: handler bits 15:0 and the code selector; high word:
 * handler bits 31:16 and present, ring 0, 32-bit interrupt gate.
 */
	.type set_idt_gate_32, @function
set_idt_gate_32:
	pushl	%ebx
	pushl	%edi
	leal	(%ecx, %edx, 8), %edi
	movl	%eax, %ebx
	andl	$0xffff, %ebx
	orl	$(SELECTOR_CODE32 << 16), %ebx
	movl	%ebx, 0(%edi)
	movl	%eax, %ebx
	andl	$0xffff0000, %ebx
	orl	$0x8e00, %ebx
	movl	%ebx, 4(%edi)
	popl	%edi
	popl	%ebx
	ret
	.size set_idt_gate_32, . - set_idt_gate_32

/* Puts handle_vc_32bit into vector 29 of vc_idt_32 and loads the table. */
	.globl load_vc_idt_32
	.hidden load_vc_idt_32
	.type load_vc_idt_32, @function
load_vc_idt_32:
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%ebx
	call	1f
1:	popl	%ebx
	leal	(handle_vc_32bit - 1b)(%ebx), %eax
	movl	$VC_VECTOR, %edx
	leal	(vc_idt_32 - 1b)(%ebx), %ecx
	call	set_idt_gate_32
	leal	(vc_idt_32_descriptor - 1b)(%ebx), %eax
	movl	%ecx, 2(%eax)
	lidt	(%eax)
	popl	%ebx
	popl	%edx
	popl	%ecx
	popl	%eax
	ret
	.size load_vc_idt_32, . - load_vc_idt_32

/*
 * With the new page tables in CR3 and long mode enabled in EFER, before
 * paging is on: when the entry code found a C-bit (saved_sev_status low
 * half non-zero), store a random word, turn paging on (compatibility
 * mode), read the word back through the tables, turn paging off again. A
 * different word means the tables do not decrypt memory as they should:
 * stop for good.
 */
	.globl verify_sev_cbit_32
	.hidden verify_sev_cbit_32
	.type verify_sev_cbit_32, @function
verify_sev_cbit_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	call	1f
1:	popl	%esi
	cmpl	$0, (_ZN5vorix16saved_sev_statusE - 1b)(%esi)
	je	4f
2:	rdrand	%eax
	jnc	2b
3:	rdrand	%ebx
	jnc	3b
	leal	(_ZN5vorix15cbit_probe_wordE - 1b)(%esi), %esi
	movl	%eax, 0(%esi)
	movl	%ebx, 4(%esi)
	movl	%cr0, %edx
	movl	$0x80000001, %ecx
	movl	%ecx, %cr0
	cmpl	%eax, 0(%esi)
	jne	5f
	cmpl	%ebx, 4(%esi)
	jne	5f
	movl	%edx, %cr0
4:	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	ret
5:	hlt
	jmp	5b
	.size verify_sev_cbit_32, . - verify_sev_cbit_32

	/* The 32-bit #VC table, its only gate filled at run time. */
	.section .data.sev_state_32, "aw"
	.balign 8
	.type vc_idt_32, @object
vc_idt_32:
	.fill 32, 8, 0
	.size vc_idt_32, . - vc_idt_32
	.balign 2
	.type vc_idt_32_descriptor, @object
vc_idt_32_descriptor:
	.word 0xff
	.long 0
	.size vc_idt_32_descriptor, . - vc_idt_32_descriptor
