/* Preloaded by tests/test_faults.py: a pthread_create that fails like a process out of
 * threads. While PELMORA_TEST_PTHREAD_CREATE_BUDGET holds a number n, the next n calls
 * go through (the variable counts down) and every later one returns EAGAIN without
 * starting a thread; unset, every call goes through. Build:
 *     cc -shared -fPIC -o libfail_pthread_create.so fail_pthread_create.c
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#define BUDGET "PELMORA_TEST_PTHREAD_CREATE_BUDGET"

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
    static create_fn real_create;
    if (real_create == NULL) {
        real_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
        if (real_create == NULL) return EAGAIN;
    }
    const char *budget = getenv(BUDGET);
    if (budget != NULL) {
        const long left = strtol(budget, NULL, 10);
        if (left <= 0) return EAGAIN;
        char text[32];
        snprintf(text, sizeof text, "%ld", left - 1);
        setenv(BUDGET, text, 1);
    }
    return real_create(thread, attr, start, arg);
}
