/* The activation bridge: submits the system's activation request for an
 * extension and reports each answer as a code and a message. Plain C values
 * only; nothing is thrown across it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#    define QLVC_ACTIVATION_NOEXCEPT noexcept
extern "C" {
#else
#    define QLVC_ACTIVATION_NOEXCEPT
#endif

/* Codes: 0 activated, 1 needs user approval, 2 completes after a reboot,
 * -1 failed (the message is the system's description). The message is valid
 * only during the call. Called on the main queue. */
typedef void (*QlvcActivationCallback)(int32_t code, char const* message, void* ctx);

/* Returns at once; the request is created and submitted on the main queue.
 * `identifier` need only live until this returns. */
void qlvc_activate(char const* identifier, QlvcActivationCallback cb, void* ctx) QLVC_ACTIVATION_NOEXCEPT;

#ifdef __cplusplus
}
#endif
