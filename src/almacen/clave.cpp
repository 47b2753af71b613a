// The group key as the user sets it.
#include "clave.hpp"

#include <glib.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>

#include "derivacion.hpp"
#include "util.hpp"

int Clave_Valida(const char *clave)
{
    if (strlen(clave) != (size_t)LONG_LLAVE)
        return 0;
    for (const unsigned char *p = (const unsigned char *)clave; *p; p++)
        if (*p < 0x20 || *p > 0x7E || *p == '"')
            return 0;
    return 1;
}

int is_Clave_De_Fabrica(const char *clave) { return strcmp(clave, LLAVE_HANDSHAKE) == 0; }

// '!'..'~' without '"': 93 characters. A space could be lost at either end when the key is copied
// by hand, so a drawn key has none.
static int Alfabeto(char *alfabeto)
{
    int n = 0;
    for (int c = '!'; c <= '~'; c++)
        if (c != '"')
            alfabeto[n++] = (char)c;
    return n;
}

int Generar_Clave(char *clave)
{
    char alfabeto[96];
    int n = Alfabeto(alfabeto);
    // Bytes below the largest multiple of n map evenly; the others are drawn again.
    const int limite = 256 - 256 % n;
    int hechos = 0;
    unsigned char azar[64];
    while (hechos < LONG_LLAVE) {
        if (gnutls_rnd(GNUTLS_RND_KEY, azar, sizeof azar) != 0) {
            clave[0] = '\0';
            return 0;
        }
        for (size_t i = 0; i < sizeof azar && hechos < LONG_LLAVE; i++)
            if (azar[i] < limite)
                clave[hechos++] = alfabeto[azar[i] % n];
    }
    clave[LONG_LLAVE] = '\0';
    gnutls_memset(azar, 0, sizeof azar);
    return 1;
}

int Cambiar_Clave(char *en_uso, const char *clave)
{
    if (!Clave_Valida(clave) || strcmp(clave, en_uso) == 0)
        return 0;
    Copiar_Texto(en_uso, LONG_LLAVE + 1, clave);
    Derivacion_Empezar(en_uso);
    return 1;
}
