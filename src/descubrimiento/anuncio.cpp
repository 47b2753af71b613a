// Announcements without the daemon: the name this copy announces and the reading of another copy's,
// both shown as names from the network are.
#include "anuncio.hpp"

#include <glib.h>

#include <cstring>

#include "agenda.hpp"
#include "derivacion.hpp"
#include "util.hpp"

// Display form as names from the network are shown, cut at a character boundary to `tam` bytes.
static void Texto_Sin_Control(const char *texto, char *area, size_t tam)
{
    char *visible = Nombre_Visible(texto);
    Copiar_Texto(area, tam, visible);
    g_free(visible);
}

void Nombre_Para_Anuncio(const char *nombre, char *area)
{
    Texto_Sin_Control(nombre, area, MAX_ETIQUETA + 1);
    if (*area == '\0')
        g_strlcpy(area, "Parlox", MAX_ETIQUETA + 1);
}

int Leer_Anuncio(const char *nombre, AvahiStringList *txt, const char *propia, char *visible)
{
    if (strlen(propia) != (size_t)LONG_HUELLA)
        return 0;
    int claves = 0, coincide = 0;
    for (AvahiStringList *r = txt; r != NULL; r = avahi_string_list_get_next(r)) {
        const char *texto = (const char *)avahi_string_list_get_text(r);
        size_t largo = avahi_string_list_get_size(r);
        if (largo < 2 || memcmp(texto, "k=", 2) != 0)
            continue;
        claves++;
        coincide = largo - 2 == (size_t)LONG_HUELLA && memcmp(texto + 2, propia, LONG_HUELLA) == 0;
    }
    // Two keys would let one announcement pass for two groups.
    if (claves != 1 || !coincide)
        return 0;
    Texto_Sin_Control(nombre, visible, TAM_CAMPO_CONTACTO);
    return 1;
}

int Direccion_Aceptable(const AvahiAddress *direccion)
{
    if (direccion->proto != AVAHI_PROTO_INET)
        return 0;
    guint32 ip = g_ntohl(direccion->data.ipv4.address);
    // Private and link-local addresses stay: those are what a LAN copy has.
    return ip != 0 && (ip >> 24) != 127 && (ip >> 28) != 0xE && ip != 0xFFFFFFFFu;
}
