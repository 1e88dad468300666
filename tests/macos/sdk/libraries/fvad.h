// libfvad (Homebrew's libfvad on macOS): WebRTC's voice activity detector as a small C library.
#ifndef ORVALIN_SDK_FVAD_H
#define ORVALIN_SDK_FVAD_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef struct Fvad Fvad;
Fvad* fvad_new(void);
void fvad_free(Fvad* inst);
void fvad_reset(Fvad* inst);
int fvad_set_mode(Fvad* inst, int mode);
int fvad_set_sample_rate(Fvad* inst, int sample_rate);
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);
#ifdef __cplusplus
}
#endif
#endif
