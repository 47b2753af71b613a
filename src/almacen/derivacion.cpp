#include "derivacion.hpp"

#include <glib.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>

#include "util.hpp"

// The group key goes through PBKDF2-HMAC-SHA256 once, and both secrets are split from the result
// with HKDF-expand under labels of their own. Every announcement carries the digest, so anyone who
// hears mDNS can test guessed keys against it offline, without ever connecting; the round count
// makes each guess cost one whole derivation (about a tenth of a second of a core here) instead of one hash.
// Since the digest is split from the same slow result, testing a guess against it costs no less
// than against the handshake, and it tells nothing of the TLS key. Every copy of a group must use
// the same salt, count and labels, or it derives other secrets and is neither found nor let in.
static const char SAL_DERIVACION[] = "parlox-grupo-pbkdf2-v1";
constexpr unsigned RONDAS_DERIVACION = 600000;
static const char ETIQUETA_CLAVE[] = "parlox psk tls13";
static const char ETIQUETA_HUELLA[] = "parlox huella anuncio";
constexpr int LONG_MAESTRA = 32;

int Derivar_Llave(const char *llave, std::size_t largo, unsigned char clave[LONG_CLAVE_DERIVADA],
                  char huella[LONG_HUELLA + 1])
{
    gnutls_datum_t entrada = {(unsigned char *)llave, (unsigned int)largo};
    gnutls_datum_t sal = {(unsigned char *)SAL_DERIVACION, sizeof SAL_DERIVACION - 1};
    gnutls_datum_t etiqueta_clave = {(unsigned char *)ETIQUETA_CLAVE, sizeof ETIQUETA_CLAVE - 1};
    gnutls_datum_t etiqueta_huella = {(unsigned char *)ETIQUETA_HUELLA, sizeof ETIQUETA_HUELLA - 1};
    unsigned char maestra[LONG_MAESTRA], resumen[LONG_HUELLA / 2];
    gnutls_datum_t prk = {maestra, sizeof maestra};
    int r = gnutls_pbkdf2(GNUTLS_MAC_SHA256, &entrada, &sal, RONDAS_DERIVACION, maestra, sizeof maestra);
    if (r >= 0)
        r = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk, &etiqueta_clave, clave, LONG_CLAVE_DERIVADA);
    if (r >= 0)
        r = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk, &etiqueta_huella, resumen, sizeof resumen);
    if (r >= 0)
        for (std::size_t i = 0; i < sizeof resumen; i++)
            g_snprintf(huella + 2 * i, 3, "%02x", resumen[i]);
    gnutls_memset(maestra, 0, sizeof maestra);
    return r >= 0;
}

// ---- The key in use, derived on a thread of its own ----
//
// One record holds the key last asked for and, once its thread is done, its results. The thread
// works on a copy of the key and hands its results back under the lock, only if the record still
// waits for that same run; then the main loop is told.

enum Estado_Derivacion { SIN_LLAVE, DERIVANDO, LISTA, FALLIDA };

static GMutex cerrojo;
static GCond terminada;
static struct {
    char llave[LONG_LLAVE + 1];
    unsigned vuelta;  // grows with every run started: a run that finds another here is forgotten
    Estado_Derivacion estado;
    unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1];
} actual;
static void (*aviso_lista)();

struct Encargo {
    unsigned vuelta;
    char llave[LONG_LLAVE + 1];
};

static gboolean Avisar(gpointer)
{
    if (aviso_lista)
        aviso_lista();
    return G_SOURCE_REMOVE;
}

static gpointer Derivar_Aparte(gpointer datos)
{
    Encargo *e = (Encargo *)datos;
    unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1];
    int bien = Derivar_Llave(e->llave, strlen(e->llave), clave, huella);
    g_mutex_lock(&cerrojo);
    int vigente = e->vuelta == actual.vuelta;
    if (vigente) {
        memcpy(actual.clave, clave, sizeof clave);
        memcpy(actual.huella, huella, sizeof huella);
        actual.estado = bien ? LISTA : FALLIDA;
        g_cond_broadcast(&terminada);
    }
    g_mutex_unlock(&cerrojo);
    if (vigente && bien)
        g_idle_add(Avisar, NULL);
    gnutls_memset(clave, 0, sizeof clave);
    gnutls_memset(e, 0, sizeof *e);
    g_free(e);
    return NULL;
}

// The record is for `llave` (the lock held).
static int Es_Actual(const char *llave) { return actual.estado != SIN_LLAVE && strcmp(actual.llave, llave) == 0; }

void Derivacion_Empezar(const char *llave)
{
    if (strlen(llave) > (std::size_t)LONG_LLAVE)
        return;
    g_mutex_lock(&cerrojo);
    if (Es_Actual(llave) && actual.estado != FALLIDA) {
        g_mutex_unlock(&cerrojo);
        return;
    }
    gnutls_memset(actual.clave, 0, sizeof actual.clave);
    g_strlcpy(actual.llave, llave, sizeof actual.llave);
    actual.huella[0] = '\0';
    actual.estado = DERIVANDO;
    Encargo *e = g_new0(Encargo, 1);
    e->vuelta = ++actual.vuelta;
    g_strlcpy(e->llave, llave, sizeof e->llave);
    g_mutex_unlock(&cerrojo);
    g_thread_unref(g_thread_new("derivacion", Derivar_Aparte, e));
}

int Derivacion_Lista(const char *llave)
{
    g_mutex_lock(&cerrojo);
    int lista = Es_Actual(llave) && actual.estado == LISTA;
    g_mutex_unlock(&cerrojo);
    return lista;
}

int Derivacion_Clave(const char *llave, unsigned char clave[LONG_CLAVE_DERIVADA])
{
    g_mutex_lock(&cerrojo);
    int lista = Es_Actual(llave) && actual.estado == LISTA;
    if (lista)
        memcpy(clave, actual.clave, LONG_CLAVE_DERIVADA);
    g_mutex_unlock(&cerrojo);
    return lista;
}

int Derivacion_Huella(const char *llave, char huella[LONG_HUELLA + 1])
{
    g_mutex_lock(&cerrojo);
    int lista = Es_Actual(llave) && actual.estado == LISTA;
    if (lista)
        memcpy(huella, actual.huella, LONG_HUELLA + 1);
    g_mutex_unlock(&cerrojo);
    return lista;
}

void Derivacion_Al_Terminar(void (*aviso)()) { aviso_lista = aviso; }

int Derivacion_Esperar(const char *llave, int ms)
{
    Derivacion_Empezar(llave);
    gint64 fin = g_get_monotonic_time() + (gint64)ms * 1000;
    g_mutex_lock(&cerrojo);
    while (Es_Actual(llave) && actual.estado == DERIVANDO)
        if (!g_cond_wait_until(&terminada, &cerrojo, fin))
            break;
    int lista = Es_Actual(llave) && actual.estado == LISTA;
    g_mutex_unlock(&cerrojo);
    return lista;
}
