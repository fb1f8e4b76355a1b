/*
 * fips-check: checks that the OpenSSL FIPS provider named by an OpenSSL
 * configuration file loads, prints its identity and runs its on-demand
 * power-on self test.
 *
 *   fips-check <openssl.cnf> [verbose]
 *
 * Exit status: 0 usage shown or self test passed, 1 configuration not
 * loaded, 2 identity not readable, 3 self test failed, 4 SHA-256 with
 * "fips=yes" is not supplied by the provider named "fips".
 *
 * Uses libcrypto and the C library only; all output goes to stdout.
 */
#include <stdio.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/self_test.h>

enum {
    EXIT_OK = 0,
    EXIT_CONFIG = 1,
    EXIT_IDENTITY = 2,
    EXIT_SELF_TEST = 3,
    EXIT_NOT_FIPS = 4,
};

typedef struct {
    int enabled; /* 0 turns the callback into a no-op */
    int calls;   /* events seen while enabled */
} self_test_args;

static OSSL_PROVIDER *fips_provider = NULL;
static self_test_args st_args = {1, 0};
static int st_first_call = 1;

/* Reads a UTF-8 string parameter; NULL when missing or of another type. */
static const char *utf8_param(const OSSL_PARAM params[], const char *key)
{
    const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, key);

    if (p == NULL || p->data_type != OSSL_PARAM_UTF8_STRING || p->data == NULL)
        return NULL;
    return (const char *)p->data;
}

/*
 * Self-test event callback: prints one row for every step that passed or
 * failed. Returning 0 makes OpenSSL treat the step as failed, so that is only
 * done for events that do not carry the expected parameters.
 */
static int self_test_cb(const OSSL_PARAM params[], void *arg)
{
    self_test_args *args = arg;
    const char *phase, *desc, *type, *result;

    if (args->enabled == 0)
        return 1;

    if (st_first_call) {
        printf("Beginning POST...\n");
        printf("%-18s %-20s %s\n", "Description", "Type", "Pass/Fail");
        printf("================== ==================== =========\n");
        st_first_call = 0;
    }
    args->calls++;

    phase = utf8_param(params, OSSL_PROV_PARAM_SELF_TEST_PHASE);
    if (phase == NULL)
        return 0;
    if (strncmp(phase, OSSL_SELF_TEST_PHASE_PASS, 4) == 0)
        result = "PASS";
    else if (strncmp(phase, OSSL_SELF_TEST_PHASE_FAIL, 4) == 0)
        result = "FAIL";
    else
        return 1;

    desc = utf8_param(params, OSSL_PROV_PARAM_SELF_TEST_DESC);
    if (desc == NULL)
        return 0;
    type = utf8_param(params, OSSL_PROV_PARAM_SELF_TEST_TYPE);
    if (type == NULL)
        return 0;

    printf("%-18s %-20s %s\n", desc, type, result);
    return 1;
}

/*
 * Passes when SHA-256 fetched with "fips=yes" from the default context comes
 * from a provider named exactly "fips"; remembers that provider.
 */
static int check_fips_provider(void)
{
    EVP_MD *md = EVP_MD_fetch(NULL, "SHA256", "fips=yes");
    const OSSL_PROVIDER *prov;
    const char *name;
    int ok = 0;

    if (md == NULL)
        return 0;
    prov = EVP_MD_get0_provider(md);
    if (prov != NULL) {
        name = OSSL_PROVIDER_get0_name(prov);
        if (name != NULL && strcmp(name, "fips") == 0) {
            /* The provider stays loaded by the configuration after md is freed. */
            fips_provider = (OSSL_PROVIDER *)prov;
            ok = 1;
        }
    }
    EVP_MD_free(md);
    return ok;
}

/* Prints the provider's identity; 0 when the provider refused the request. */
static int print_identity(OSSL_PROVIDER *prov)
{
    /* Parameters the provider does not report keep these values. */
    static char empty[] = "";
    char *name = empty, *version = empty, *buildinfo = empty;
    int status = 0, security_checks = 0, plaintext_csp = 0, cond_errors = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_ptr("name", &name, 0),
        OSSL_PARAM_utf8_ptr("version", &version, 0),
        OSSL_PARAM_utf8_ptr("buildinfo", &buildinfo, 0),
        OSSL_PARAM_int("status", &status),
        OSSL_PARAM_int("security-checks", &security_checks),
        OSSL_PARAM_int("allow-plaintext-csp-output", &plaintext_csp),
        OSSL_PARAM_int("conditional-errors", &cond_errors),
        OSSL_PARAM_END,
    };

    if (!OSSL_PROVIDER_get_params(prov, params))
        return 0;

    printf("%-16s : %s\n", "Name", name != NULL ? name : "");
    printf("%-16s : %s\n", "Version", version != NULL ? version : "");
    printf("%-16s : %s\n", "Build Info", buildinfo != NULL ? buildinfo : "");
    printf("%-16s : %d\n", "Status", status);
    printf("%-16s : %d\n", "Security Checks", security_checks);
    printf("%-16s : %d\n", "Plaintext CSP", plaintext_csp);
    printf("%-16s : %d\n", "Cond. Errors", cond_errors);
    return 1;
}

int main(int argc, char *argv[])
{
    int verbose;

    if (argc < 2) {
        printf("The tool requires the OpenSSL configuration file as an argument.\n");
        printf("This is typically located in /install/path/ssl/openssl.cnf.\n");
        return EXIT_OK;
    }

    if (!OSSL_LIB_CTX_load_config(NULL, argv[1])) {
        printf("Failed to load OpenSSL library context with config file '%s'\n", argv[1]);
        ERR_print_errors_fp(stdout);
        return EXIT_CONFIG;
    }

    verbose = argc > 2 && strncmp(argv[2], "verbose", 7) == 0;

    if (!check_fips_provider()) {
        printf("Could not load FIPS provider through fetch\n");
        return EXIT_NOT_FIPS;
    }

    EVP_set_default_properties(NULL, "fips=yes");

    if (verbose)
        OSSL_SELF_TEST_set_callback(NULL, self_test_cb, &st_args);

    if (!print_identity(fips_provider)) {
        ERR_print_errors_fp(stdout);
        printf("Fail message for identification\n");
        return EXIT_IDENTITY;
    }

    if (OSSL_PROVIDER_self_test(fips_provider)) {
        printf("%-16s : %s\n", "On-demand POST", "PASSED");
        return EXIT_OK;
    }
    printf("%-16s : %s\n", "On-demand POST", "FAILED");
    ERR_print_errors_fp(stdout);
    return EXIT_SELF_TEST;
}
