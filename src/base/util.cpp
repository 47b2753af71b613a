/*
 * Bounded copying, display conversion and size formatting for text that may come from the network.
 * Nombre_Visible runs on the output of Texto_Visible, so it walks characters that are already
 * valid UTF-8. The nick lives in one static buffer, written through Copiar_Texto and handed out as
 * a copy.
 */
#include "util.hpp"

#include <gtk/gtk.h>

#include <cstring>

static char nombre_usuario[TAM_NOMBRE_USUARIO];

int Copiar_Texto(char *destino, std::size_t tam, const char *origen)
{
    // Without room even for the terminator, tam - 1 below would wrap around.
    if (tam == 0)
        return 0;
    std::size_t largo = strlen(origen);
    if (largo < tam) {
        memcpy(destino, origen, largo + 1);
        return 1;
    }
    // Back off over at most three continuation bytes so no character is split.
    std::size_t corte = tam - 1;
    // origen[corte] is the first byte left out; a continuation byte there means the cut falls
    // inside a character. With "añb" (61 C3 B1 62) and tam 3, corte goes from 2 to 1 and only "a"
    // is kept.
    for (int i = 0; i < 3 && corte > 0 && ((unsigned char)origen[corte] & 0xC0) == 0x80; i++)
        corte--;
    if (((unsigned char)origen[corte] & 0xC0) == 0x80)
        corte = tam - 1;  // not UTF-8 at all: a plain byte cut
    memcpy(destino, origen, corte);
    destino[corte] = '\0';
    return 0;
}

void Set_Nombre(const char *nombre) { Copiar_Texto(nombre_usuario, MAX_LONG_NOMBRE + 1, nombre); }

// Copies the whole buffer however short the nick is, so a smaller area would be overrun.
void Get_Nombre(char *area) { memcpy(area, nombre_usuario, sizeof nombre_usuario); }

// Windows-1252 code points for 0x80..0x9F; 0 where the code page leaves the byte undefined.
static const gunichar cp1252_80_9f[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char *Texto_Visible(const char *texto)
{
    if (g_utf8_validate(texto, -1, NULL))
        return g_strdup(texto);
    GString *salida = g_string_sized_new(strlen(texto) * 2);
    for (const unsigned char *p = (const unsigned char *)texto; *p; p++) {
        // From 0xA0 up, Windows-1252 bytes equal their code points, so only 0x80..0x9F needs the
        // table.
        gunichar c = *p;
        if (c >= 0x80 && c <= 0x9F)
            c = cp1252_80_9f[c - 0x80] ? cp1252_80_9f[c - 0x80] : 0xFFFD;
        g_string_append_unichar(salida, c);
    }
    return g_string_free(salida, FALSE);
}

char *Nombre_Visible(const char *nombre)
{
    char *visible = Texto_Visible(nombre);
    GString *limpio = g_string_sized_new(strlen(visible));
    for (const char *p = visible; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            c = 0xFFFD;
            break;
        default:
            break;
        }
        g_string_append_unichar(limpio, c);
    }
    g_free(visible);
    return g_string_free(limpio, FALSE);
}

int contiene(const char *texto, const char *nombre)
{
    // strstr finds an empty string in any text, so an empty nick would count as mentioned
    // everywhere.
    if (*nombre == '\0')
        return 0;
    return strstr(texto, nombre) != NULL;
}

char *Texto_Tamanho(unsigned long long bytes, char *area, std::size_t tam)
{
    static const char *const unidades[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1024) {
        g_snprintf(area, tam, "%llu B", bytes);
        return area;
    }
    // Tenths of the unit, rounded half up; a value that rounds to 1024 takes the next unit.
    unsigned __int128 divisor = 1024;
    std::size_t u = 0;
    unsigned long long decimas = 0;
    for (;; u++, divisor *= 1024) {
        // The product with 10 can exceed 64 bits, hence the wider type. For 1048575 bytes the KB
        // round gives 10240 tenths, so the loop moves on and yields 10, "1,0 MB".
        decimas = (unsigned long long)(((unsigned __int128)bytes * 10 + divisor / 2) / divisor);
        if (decimas < 10240 || u + 1 == G_N_ELEMENTS(unidades))
            break;
    }
    g_snprintf(area, tam, "%llu,%llu %s", decimas / 10, decimas % 10, unidades[u]);
    return area;
}
