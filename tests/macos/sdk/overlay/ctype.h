// Darwin has the *_l classification functions as functions that take a null locale for the C
// locale (libc++ passes one); glibc's macros of the same names read through the locale pointer.
#include_next <ctype.h>
#undef isalnum_l
#undef isalpha_l
#undef iscntrl_l
#undef isdigit_l
#undef islower_l
#undef isgraph_l
#undef isprint_l
#undef ispunct_l
#undef isspace_l
#undef isupper_l
#undef isxdigit_l
#undef isblank_l
#undef tolower_l
#undef toupper_l
