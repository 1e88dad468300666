// Grand Central Dispatch: queues and event sources, as C and C++ see them (each object type derives
// from dispatch_object_s, so dispatch_resume and dispatch_release take any of them). Blocks are
// declared where the compiler has them (Objective-C++ on Apple targets).
#ifndef ORVALIN_SDK_DISPATCH_H
#define ORVALIN_SDK_DISPATCH_H
#include <stddef.h>
#include <stdint.h>
#include <sys/qos.h>

#ifdef __cplusplus
// Work reaches a queue either directly, through dispatch_async_f, or from a source, which runs its
// handler on the queue given at creation. A source starts inactive: set its context and handler
// first, then call dispatch_resume, or no event arrives. The private constructors and destructor
// leave C++ code able to hold only pointers to these objects, whose lifetime is counted by
// dispatch_retain and dispatch_release.
typedef struct dispatch_object_s {
 private:
  dispatch_object_s();
  ~dispatch_object_s();
  dispatch_object_s(const dispatch_object_s&);
  void operator=(const dispatch_object_s&);
} * dispatch_object_t;
#define ORVALIN_DISPATCH_DECL(name) \
  typedef struct name##_s : public dispatch_object_s { \
  } * name##_t
extern "C" {
#else
typedef struct dispatch_object_s* dispatch_object_t;
// Plain C has no derivation, so the handle types are unrelated here and need a cast to
// dispatch_object_t.
#define ORVALIN_DISPATCH_DECL(name) typedef struct name##_s* name##_t
#endif

ORVALIN_DISPATCH_DECL(dispatch_queue);
ORVALIN_DISPATCH_DECL(dispatch_queue_attr);
ORVALIN_DISPATCH_DECL(dispatch_source);
typedef dispatch_queue_t dispatch_queue_global_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef void (*dispatch_function_t)(void* context);

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN
// A null attribute gives a serial queue, which runs one item at a time in the order submitted.
#define DISPATCH_QUEUE_SERIAL NULL

extern const struct dispatch_source_type_s _dispatch_source_type_signal;
extern const struct dispatch_source_type_s _dispatch_source_type_proc;
extern const struct dispatch_source_type_s _dispatch_source_type_read;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)
#define DISPATCH_SOURCE_TYPE_PROC (&_dispatch_source_type_proc)
#define DISPATCH_SOURCE_TYPE_READ (&_dispatch_source_type_read)

// The identifier is either a priority or a QOS_CLASS value, hence a signed type that holds both -2
// and 0x19.
dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

// The type decides what the handle means: a signal number, a process id or a file descriptor. A
// signal source does not replace the signal's default action, so the signal must also be ignored
// or handled.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
// Cancelling does not interrupt a handler that is already running, so its context must outlive
// that call.
void dispatch_source_cancel(dispatch_source_t source);

void dispatch_set_context(dispatch_object_t object, void* context);
void* dispatch_get_context(dispatch_object_t object);
void dispatch_resume(dispatch_object_t object);
// Each suspend needs a matching resume, and releasing the last reference to a suspended object
// crashes.
void dispatch_suspend(dispatch_object_t object);
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);

#ifdef __BLOCKS__
typedef void (^dispatch_block_t)(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
#endif

#ifdef __cplusplus
}
#endif
#endif
