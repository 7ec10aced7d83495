/* The boundary between the host program and the application library: plain C, so that
 * nothing but bytes and opaque handles crosses it. The host fills one NimbraEngineAbi
 * and passes it to the library's entry "nimbra_app_main"; it stays valid until the
 * process ends. Messages on a channel are bytes in the channel codec's format. */
#ifndef NIMBRA_ENGINE_ABI_H
#define NIMBRA_ENGINE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMBRA_ENGINE_ABI_VERSION 1

/* Delivers the reply to one message; data may be NULL with size 0 (no handler, or
 * "not implemented"). Called once, later, on the UI thread. */
typedef void (*NimbraReplyFn)(void *replyContext, const uint8_t *data, size_t size);

/* Handles one incoming message; `reply` must be called exactly once. */
typedef void (*NimbraMessageHandlerFn)(void *handlerContext, const uint8_t *data, size_t size, NimbraReplyFn reply,
                                       void *replyContext);

typedef void (*NimbraCallbackFn)(void *context);

typedef struct NimbraEngineAbi {
    uint32_t version;
    void *engine; /* opaque, passed back to every function below */

    /* The messenger: sends a message on a named channel; the reply comes through `reply`. */
    void (*sendMessage)(void *engine, const char *channel, const uint8_t *data, size_t size, NimbraReplyFn reply,
                        void *replyContext);
    /* Sets (or, with a NULL handler, removes) the application's handler of a channel. */
    void (*setMessageHandler)(void *engine, const char *channel, NimbraMessageHandlerFn handler,
                              void *handlerContext);

    /* Asks for a frame to be rendered, and registers a one-time callback run after the
     * next rendered frame. */
    void (*scheduleFrame)(void *engine);
    void (*addNextFrameCallback)(void *engine, NimbraCallbackFn callback, void *context);

    /* The view the application draws into (a QWidget* in this process) and the native
     * handle of the top-level window that holds it. */
    void *view;
    uintptr_t windowHandle;

    /* The project folder ("data" beside the executable), absolute, UTF-8. */
    const char *projectPath;
    /* The command-line arguments without the program name, UTF-8. */
    int argc;
    const char *const *argv;
} NimbraEngineAbi;

/* The application library's entry; returns 0 when the start was scheduled. */
typedef int (*NimbraAppMainFn)(const NimbraEngineAbi *abi);

#ifdef __cplusplus
}
#endif

#endif
