// Darwin's <xlocale.h>: the C library's functions that take an explicit locale (xlocale(3)). libc++
// uses them on Apple systems. Only what glibc does not already declare for POSIX 2008.
#ifndef ORVALIN_SDK_XLOCALE_H
#define ORVALIN_SDK_XLOCALE_H

#include <locale.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

int ___mb_cur_max_l(locale_t);
#define MB_CUR_MAX_L(x) (___mb_cur_max_l(x))

struct lconv* localeconv_l(locale_t);

double strtod_l(const char*, char**, locale_t);
float strtof_l(const char*, char**, locale_t);
long double strtold_l(const char*, char**, locale_t);
// The int is the number base. In this group and the next the locale is the last argument.
long long strtoll_l(const char*, char**, int, locale_t);
unsigned long long strtoull_l(const char*, char**, int, locale_t);

int mbtowc_l(wchar_t*, const char*, size_t, locale_t);
wint_t btowc_l(int, locale_t);
int wctob_l(wint_t, locale_t);
size_t mbrtowc_l(wchar_t*, const char*, size_t, mbstate_t*, locale_t);
size_t mbrlen_l(const char*, size_t, mbstate_t*, locale_t);
size_t mbsrtowcs_l(wchar_t*, const char**, size_t, mbstate_t*, locale_t);
size_t mbsnrtowcs_l(wchar_t*, const char**, size_t, size_t, mbstate_t*, locale_t);
size_t wcrtomb_l(char*, wchar_t, mbstate_t*, locale_t);
// The first size limits the wide characters read from the source, the second the bytes written to
// the destination; swapping them still compiles.
size_t wcsnrtombs_l(char*, const wchar_t**, size_t, size_t, mbstate_t*, locale_t);

// In these three the locale stands before the format, because the variable arguments have to come
// last.
int snprintf_l(char*, size_t, locale_t, const char*, ...);
// Allocates the text and stores it through the first argument; the caller frees it.
int asprintf_l(char**, locale_t, const char*, ...);
int sscanf_l(const char*, locale_t, const char*, ...);

#ifdef __cplusplus
}
#endif

#endif
