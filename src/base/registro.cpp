/*
 * Makes text from outside fit to be written on one log line, and limits how often an address gets
 * a line about a wrong key. The escaping functions write into an area the caller lends and return
 * it, so a call can sit among the arguments of a print. The limiter keeps its state in a fixed
 * table that lasts until it is cleared.
 */
#include "registro.hpp"

#include <glib.h>

#include <cstring>

// Characters that could break, rearrange or hide the line they sit in.
static int Es_Control(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
        return 1;
    default:
        return 0;
    }
}

// Valid UTF-8 passes whole; a backslash is doubled, so an escape in the output cannot be confused
// with the same characters in the input. Other bytes become "\xNN" one at a time: U+202E, a format
// character, comes out as "\xe2\x80\xae".
const char *Registro_Escapar(const char *texto, std::size_t largo, char *area, std::size_t tam)
{
    if (tam == 0)
        return area;
    std::size_t escrito = 0;
    const char *p = texto, *fin = texto + largo;
    while (p < fin) {
        unsigned char c = (unsigned char)*p;
        char trozo[8];
        std::size_t tomado = 1, puesto;
        if (c == '\\') {
            puesto = (std::size_t)g_snprintf(trozo, sizeof trozo, "\\\\");
        } else if (c >= 0x20 && c < 0x7F) {
            trozo[0] = (char)c;
            puesto = 1;
        } else {
            // On a broken or incomplete sequence GLib returns (gunichar)-1 or -2, both above the
            // range tested next, so one value check covers them.
            gunichar u = c >= 0x80 ? g_utf8_get_char_validated(p, fin - p) : (gunichar)-1;
            if (u < 0x110000 && !Es_Control(u)) {
                // A whole character, as it is.
                tomado = (std::size_t)(g_utf8_next_char(p) - p);
                memcpy(trozo, p, tomado);
                puesto = tomado;
            } else {
                puesto = (std::size_t)g_snprintf(trozo, sizeof trozo, "\\x%02x", c);
            }
        }
        // Stops before a piece that would not fit whole with the final NUL: "a" and a newline need
        // 6 bytes, and with 5 the result is just "a".
        if (escrito + puesto >= tam)
            break;
        memcpy(area + escrito, trozo, puesto);
        escrito += puesto;
        p += tomado;
    }
    area[escrito] = '\0';
    return area;
}

const char *Registro_Texto(const char *texto, char *area, std::size_t tam)
{
    return Registro_Escapar(texto, strlen(texto), area, tam);
}

// Shows the first two bytes, escaped, and one asterisk for each further byte while there is room:
// "abcdef" gives "ab****".
const char *Registro_Llave(const char *llave, std::size_t largo, char *area, std::size_t tam)
{
    std::size_t vistos = largo < 2 ? largo : 2;
    Registro_Escapar(llave, vistos, area, tam);
    std::size_t escrito = strlen(area);
    for (std::size_t i = vistos; i < largo && escrito + 1 < tam; i++)
        area[escrito++] = '*';
    if (tam > 0)
        area[escrito] = '\0';
    return area;
}

// ---- One wrong-key line per address per pause ----

struct Aviso_Reciente {
    char ip[48];          // "" for a free entry
    std::int64_t cuando;  // when the last line about it was written
};

static Aviso_Reciente recientes[MAX_DIRECCIONES_REGISTRO];

// Returns 1 when a line may be written, and records it. A refusal leaves cuando untouched, so the
// pause runs from the last line written and steady attempts still get one line per pause.
int Registro_Permitir_Llave(const char *ip, std::int64_t ahora_us)
{
    const std::int64_t pausa = (std::int64_t)PAUSA_LLAVE_INCORRECTA_S * G_USEC_PER_SEC;
    Aviso_Reciente *libre = NULL;
    for (Aviso_Reciente &r : recientes) {
        int vigente = r.ip[0] != '\0' && ahora_us - r.cuando < pausa;
        if (r.ip[0] != '\0' && strcmp(r.ip, ip) == 0) {
            if (vigente)
                return 0;
            r.cuando = ahora_us;
            return 1;
        }
        // The search goes on after finding a reusable entry, since the address itself may sit
        // further along.
        if (!vigente && libre == NULL)
            libre = &r;
    }
    // With every entry still within its pause, a new address gets no line, which also bounds the
    // total.
    if (libre == NULL)
        return 0;
    g_strlcpy(libre->ip, ip, sizeof libre->ip);
    libre->cuando = ahora_us;
    return 1;
}

void Registro_Olvidar_Direcciones() { memset(recientes, 0, sizeof recientes); }
