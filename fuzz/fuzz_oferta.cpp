// Any bytes a peer can send as an offer's announcement. Reading them never crashes nor reads past
// them; what is refused comes with a reason; what is accepted obeys every bound a copy relies on
// before it shows the offer or asks for its manifest, and writes back to exactly the bytes it came
// from.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "anuncio_oferta.hpp"

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion) {
        fprintf(stderr, "fuzz_oferta: %s\n", que);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    Anuncio a;
    char motivo[TAM_MOTIVO_MANIFIESTO] = "";
    if (!Leer_Anuncio(datos, largo, &a, motivo, sizeof motivo)) {
        Comprobar(motivo[0] != '\0', "refused without a reason");
        return 0;
    }
    Comprobar(!Es_Cero(a.id, sizeof a.id), "an offer without an id");
    Comprobar(a.total <= MAX_TAMANHO_OFERTA, "over 1 TB");
    Comprobar(a.archivos >= 1 && a.archivos <= MAX_ENTRADAS_OFERTA, "file count out of bounds");
    Comprobar(a.largo_manifiesto >= 1 && a.largo_manifiesto <= MAX_LARGO_MANIFIESTO, "manifest length out of bounds");
    Comprobar(g_utf8_validate(a.nick, -1, NULL), "a nick that is not UTF-8");
    Comprobar(Nombre_Valido(a.nombre, strlen(a.nombre), NULL, 0), "an unsafe name");
    guint8 otra[MAX_ANUNCIO];
    std::size_t n = Escribir_Anuncio(&a, otra);
    Comprobar(n == largo && memcmp(otra, datos, largo) == 0, "not written back to the same bytes");
    return 0;
}
