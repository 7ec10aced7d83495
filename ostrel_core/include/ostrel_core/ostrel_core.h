/* The C interface of the network core library (libostrel_core.so, ostrel_core.dll).
 *
 * All strings are NUL-terminated UTF-8. Argument strings stay the caller's; the core
 * copies what it keeps. Every string the core returns becomes the caller's, who frees it
 * with CoTaskMemFree on Windows and free() elsewhere. An error result that is null or
 * empty means success.
 */
#ifndef OSTREL_CORE_OSTREL_CORE_H
#define OSTREL_CORE_OSTREL_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(OSTREL_CORE_BUILDING)
#    define OSTREL_CORE_API __declspec(dllexport)
#  else
#    define OSTREL_CORE_API __declspec(dllimport)
#  endif
#else
#  define OSTREL_CORE_API __attribute__((visibility("default")))
#endif

/* getLinksJson: r0 is a JSON object from each readable link to its sing-box outbound,
 * r1 an error text (null on success). */
typedef struct getLinksJson_return {
    char *r0;
    char *r1;
} getLinksJson_return;

/* testLink: r0 is 1 when the link reads as a usable outbound, r1 the reason when not. */
typedef struct testLink_return {
    unsigned char r0;
    char *r1;
} testLink_return;

/* Opens the log files in baseDir and the command channel on 127.0.0.1:8965. Once per
 * process. Returns an error text or null. */
OSTREL_CORE_API char *setup(const char *baseDir, const char *workingDir, const char *tempDir);

/* Expands a compact configuration (OstrelConfig) and runs it; the byte is unused (0).
 * Returns once running or failed: an error text or null. */
OSTREL_CORE_API char *start(const char *config, unsigned char reserved);

/* Checks a complete sing-box configuration and runs it; the byte is unused (0). */
OSTREL_CORE_API char *startJson(const char *config, unsigned char reserved);

/* Stops the running configuration; stopping an idle core is not an error. */
OSTREL_CORE_API char *stop(void);

/* For a process that is done with the core: stops the running configuration, closes the
 * command channel and joins the core's threads before it returns. The core cannot be set
 * up again in the process. Optional for a client: process exit ends the core as well. */
OSTREL_CORE_API char *teardown(void);

/* Takes a JSON array of share links. */
OSTREL_CORE_API getLinksJson_return getLinksJson(const char *linksJson);

OSTREL_CORE_API testLink_return testLink(const char *link);

#ifdef __cplusplus
}
#endif

#endif
