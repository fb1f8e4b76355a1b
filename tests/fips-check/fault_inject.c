/*
 * Fault injection for the fips-check tests, loaded with LD_PRELOAD.
 *
 * FIPS_CHECK_FAULT selects the fault:
 *   identity             OSSL_PROVIDER_get_params fails with an error queued
 *                        ("fault injected: identity").
 *   swap-module:FROM:TO  just before the on-demand self test, FROM is renamed
 *                        over TO. With TO the loaded module and FROM a tampered
 *                        copy, the real self test then fails its integrity check.
 * Without the variable every call goes straight to libcrypto.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/provider.h>

static void *next_symbol(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);

    if (sym == NULL) {
        fprintf(stderr, "fault_inject: %s not found\n", name);
        abort();
    }
    return sym;
}

int OSSL_PROVIDER_get_params(const OSSL_PROVIDER *prov, OSSL_PARAM params[])
{
    typedef int (*fn_t)(const OSSL_PROVIDER *, OSSL_PARAM[]);
    const char *fault = getenv("FIPS_CHECK_FAULT");

    if (fault != NULL && strcmp(fault, "identity") == 0) {
        ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT,
                       "fault injected: identity");
        return 0;
    }
    return ((fn_t)next_symbol("OSSL_PROVIDER_get_params"))(prov, params);
}

int OSSL_PROVIDER_self_test(const OSSL_PROVIDER *prov)
{
    typedef int (*fn_t)(const OSSL_PROVIDER *);
    static const char prefix[] = "swap-module:";
    const char *fault = getenv("FIPS_CHECK_FAULT");

    if (fault != NULL && strncmp(fault, prefix, sizeof(prefix) - 1) == 0) {
        char *spec = strdup(fault + sizeof(prefix) - 1);
        char *to = spec != NULL ? strchr(spec, ':') : NULL;

        if (to == NULL) {
            fprintf(stderr, "fault_inject: bad swap-module value\n");
            abort();
        }
        *to++ = '\0';
        if (rename(spec, to) != 0) {
            perror("fault_inject: rename");
            abort();
        }
        free(spec);
    }
    return ((fn_t)next_symbol("OSSL_PROVIDER_self_test"))(prov);
}
