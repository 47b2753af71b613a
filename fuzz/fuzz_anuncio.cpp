// Any announcement another host can send: the instance name and the TXT records, as the daemon
// hands them over. Judging one never crashes; what is kept is valid UTF-8 without control
// characters and fits its field; only exactly one matching key is accepted. The nick this copy
// announces obeys the same rules and fits a DNS label.
// Input: one byte with the name's length, the name, then TXT records each as a length byte and bytes.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agenda.hpp"
#include "anuncio.hpp"

static const char HUELLA[] = "5d9970bb";

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion) {
        fprintf(stderr, "fuzz_anuncio: %s\n", que);
        abort();
    }
}

static void Comprobar_Visible(const char *texto, size_t tam, const char *que)
{
    Comprobar(strnlen(texto, tam) < tam, que);
    Comprobar(g_utf8_validate(texto, -1, NULL), que);
    for (const char *p = texto; *p; p = g_utf8_next_char(p))
        Comprobar(!g_unichar_iscntrl(g_utf8_get_char(p)), que);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    if (largo == 0)
        return 0;
    size_t largo_nombre = datos[0] < largo - 1 ? datos[0] : largo - 1;
    std::string nombre((const char *)datos + 1, largo_nombre);
    nombre.resize(strlen(nombre.c_str()));  // the daemon gives a C string

    AvahiStringList *txt = NULL;
    int claves = 0, buenas = 0;
    for (size_t i = 1 + largo_nombre; i < largo;) {
        size_t n = datos[i] < largo - i - 1 ? datos[i] : largo - i - 1;
        const uint8_t *r = datos + i + 1;
        txt = avahi_string_list_add_arbitrary(txt, r, n);
        if (n >= 2 && r[0] == 'k' && r[1] == '=') {
            claves++;
            buenas += n == 2 + strlen(HUELLA) && memcmp(r + 2, HUELLA, strlen(HUELLA)) == 0;
        }
        i += 1 + n;
    }

    char visible[TAM_CAMPO_CONTACTO];
    int aceptado = Leer_Anuncio(nombre.c_str(), txt, HUELLA, visible);
    Comprobar(aceptado == (claves == 1 && buenas == 1), "aceptado sin una sola clave buena, o al reves");
    if (aceptado)
        Comprobar_Visible(visible, sizeof visible, "nombre mostrado con bytes crudos");
    avahi_string_list_free(txt);

    char etiqueta[MAX_ETIQUETA + 1];
    Nombre_Para_Anuncio(nombre.c_str(), etiqueta);
    Comprobar_Visible(etiqueta, sizeof etiqueta, "nombre anunciado con bytes crudos o largo");
    Comprobar(etiqueta[0] != '\0', "nombre anunciado vacio");
    return 0;
}
