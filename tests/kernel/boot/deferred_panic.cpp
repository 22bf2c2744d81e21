// Images that stop at the deferred panic of the boot-option pass: too many
// words for the first program's environment or arguments.  They carry no
// test cases; the panic line on the console is the result.
