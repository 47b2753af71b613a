// Any bytes a peer can hand over as an offer's manifest. Reading them never crashes nor reads past
// them; what is refused comes with a reason that is whole UTF-8 text; what is accepted obeys every
// bound a taking copy relies on (paths safe to put under a folder, counts, sizes, the block size
// and the layout of the blocks), and encodes back to exactly the bytes it came from.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "manifiesto.hpp"

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion) {
        fprintf(stderr, "fuzz_manifiesto: %s\n", que);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    char motivo[TAM_MOTIVO_MANIFIESTO] = "";
    Manifiesto *m = Decodificar_Manifiesto(datos, largo, motivo, sizeof motivo);
    if (m == NULL) {
        Comprobar(motivo[0] != '\0', "refused without a reason");
        Comprobar(g_utf8_validate(motivo, -1, NULL), "a reason that is not UTF-8");
        return 0;
    }
    Comprobar(m->num_entradas >= 1 && m->num_entradas <= MAX_ENTRADAS_OFERTA, "entry count out of bounds");
    Comprobar(m->total <= MAX_TAMANHO_OFERTA, "total over 1 TB");
    Comprobar(m->num_bloques <= MAX_BLOQUES_OFERTA, "too many blocks");
    Comprobar(Nombre_Valido(m->nombre, strlen(m->nombre), NULL, 0), "an unsafe offer name");
    guint64 *tamanhos = g_new(guint64, m->num_entradas);
    guint64 suma = 0, bloques = 0;
    GHashTable *rutas = g_hash_table_new(g_str_hash, g_str_equal);
    for (int i = 0; i < m->num_entradas; i++) {
        const Entrada_Manifiesto *e = &m->entradas[i];
        Comprobar(Ruta_Valida(e->ruta, strlen(e->ruta), NULL, 0), "an unsafe path");
        Comprobar(g_hash_table_add(rutas, e->ruta), "a path twice");
        Comprobar(e->tamanho <= MAX_TAMANHO_OFERTA, "a file over 1 TB");
        Comprobar(e->primer_bloque == bloques, "blocks not contiguous");
        Comprobar(e->num_bloques == Bloques_Archivo(e->tamanho, m->tam_bloque), "a block count off its size");
        tamanhos[i] = e->tamanho;
        suma += e->tamanho;
        bloques += e->num_bloques;
    }
    // No file stands where another's folder is.
    for (int i = 0; i < m->num_entradas; i++)
        for (const char *barra = strchr(m->entradas[i].ruta, '/'); barra; barra = strchr(barra + 1, '/')) {
            char *carpeta = g_strndup(m->entradas[i].ruta, barra - m->entradas[i].ruta);
            Comprobar(!g_hash_table_contains(rutas, carpeta), "a file inside a file");
            g_free(carpeta);
        }
    g_hash_table_destroy(rutas);
    Comprobar(suma == m->total, "sizes that do not add up");
    Comprobar(bloques == m->num_bloques, "a block total off the sizes");
    Comprobar(m->tam_bloque == Tam_Bloque_Oferta(tamanhos, m->num_entradas), "a block size off the rule");
    g_free(tamanhos);
    if (m->num_bloques > 0) {
        const Entrada_Manifiesto *ultima = NULL;
        for (int i = 0; i < m->num_entradas; i++)
            if (m->entradas[i].num_bloques > 0)
                ultima = &m->entradas[i];
        // The last hash is readable (the sanitizer checks the read).
        volatile guint8 x = Hash_Bloque(m, (int)(ultima - m->entradas), ultima->num_bloques - 1)[LONG_HASH_ARCHIVO - 1];
        (void)x;
    }
    gsize largo_otra_vez;
    guint8 *otra_vez = Codificar_Manifiesto(m, &largo_otra_vez);
    Comprobar(largo_otra_vez == largo && memcmp(otra_vez, datos, largo) == 0, "encodes back to other bytes");
    g_free(otra_vez);
    Liberar_Manifiesto(m);
    return 0;
}
