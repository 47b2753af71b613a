// Any bytes another copy can send over a parlox/2 link: gathered into frames, each frame decoded,
// lines taken by the reconciliation and summaries answered, member lists read and written back. Nothing crashes; what is decoded keeps
// its bounds and encodes back to the same; a line taken as new is never new again; the
// reconciliation stays within its bounds and what it serves is a catch-up the other end accepts.
// Input: one byte with the size of each feed (0: all at once), then the bytes of the link.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conciliacion.hpp"
#include "tramas.hpp"

constexpr std::int64_t AHORA = 1800000000LL * 1000000;

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion) {
        fprintf(stderr, "fuzz_tramas: %s\n", que);
        abort();
    }
}

static bool Iguales(const Linea_Trama &a, const Linea_Trama &b)
{
    return memcmp(a.autor.b, b.autor.b, LONG_AUTOR) == 0 && a.secuencia == b.secuencia && a.momento == b.momento &&
           a.atrasada == b.atrasada && a.base == b.base && strcmp(a.nick, b.nick) == 0 && strcmp(a.texto, b.texto) == 0;
}

static void Comprobar_Linea(const Linea_Trama &l)
{
    std::size_t largo_nick = strnlen(l.nick, sizeof l.nick), largo_texto = strnlen(l.texto, sizeof l.texto);
    Comprobar(largo_nick > 0 && largo_nick <= (std::size_t)MAX_NICK_TRAMA, "nick fuera de sus limites");
    Comprobar(largo_texto <= (std::size_t)MAX_TEXTO_TRAMA, "texto fuera de sus limites");
    Comprobar(g_utf8_validate(l.nick, -1, NULL) && g_utf8_validate(l.texto, -1, NULL), "no es UTF-8");
    for (std::size_t i = 0; i < largo_nick; i++)
        Comprobar((unsigned char)l.nick[i] >= 0x20, "control en el nick");
    Comprobar(l.secuencia > 0, "numero 0");
    Comprobar(l.atrasada ? l.base <= l.secuencia : l.base == 0, "base imposible");
    // Encoded and read back, the same line.
    static std::uint8_t area[CABECERA_TRAMA + MAX_TRAMA];
    std::size_t n = Trama_Linea(&l, area, sizeof area);
    Comprobar(n > CABECERA_TRAMA && area[0] == TRAMA_LINEA, "una linea leida que no se puede escribir");
    Linea_Trama otra;
    Comprobar(Leer_Linea(area + CABECERA_TRAMA, n - CABECERA_TRAMA, &otra) == 1 && Iguales(l, otra),
              "la linea no vuelve igual");
}

struct Servidas {
    const Entrada_Resumen *resumen;
    int n;
};

static void Al_Servir(void *datos, const Linea_Trama *l)
{
    Servidas *s = (Servidas *)datos;
    Comprobar(l->atrasada == 1, "servida sin marca de atrasada");
    Comprobar_Linea(*l);
    Comprobar(l->recibida >= AHORA - VENTANA_PONERSE_AL_DIA_US, "servida una linea de hace mas de un dia");
    for (int i = 0; i < s->n; i++)
        if (memcmp(s->resumen[i].autor.b, l->autor.b, LONG_AUTOR) == 0)
            Comprobar(l->secuencia > s->resumen[i].completo, "servida una linea que el otro ya tiene");
}

static int Al_Leer(void *, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo)
{
    Comprobar(largo <= MAX_TRAMA, "trama mas larga que MAX_TRAMA");
    if (tipo == TRAMA_LINEA) {
        Linea_Trama l;
        if (!Leer_Linea(carga, largo, &l))
            return -1;
        Comprobar_Linea(l);
        l.recibida = l.momento;  // a copy whose clock agrees with the author's
        Toma_Linea t = Conciliacion_Tomar(&l);
        if (t == LINEA_NUEVA)
            Comprobar(Conciliacion_Tomar(&l) == LINEA_REPETIDA, "una linea nueva dos veces");
        if (t == LINEA_RECHAZADA)
            Comprobar(Conciliacion_Autores() == MAX_AUTORES, "rechazada sin pasar de MAX_AUTORES");
        Comprobar(Conciliacion_Autores() <= MAX_AUTORES, "mas autores que MAX_AUTORES");
        Comprobar(Conciliacion_Retenidas() <= MAX_LINEAS_RETENIDAS, "mas lineas que MAX_LINEAS_RETENIDAS");
        Comprobar(Conciliacion_Sueltas() <= MAX_SUELTAS, "mas sueltas que MAX_SUELTAS");
    } else if (tipo == TRAMA_SERVIDA) {
        Linea_Trama l;
        if (!Leer_Servida(carga, largo, AHORA, &l))
            return -1;
        Comprobar_Linea(l);
        Comprobar(l.recibida <= AHORA && l.recibida >= AHORA - VENTANA_PONERSE_AL_DIA_US, "edad fuera de un dia");
        Conciliacion_Tomar(&l);
    } else if (tipo == TRAMA_RESUMEN) {
        static Entrada_Resumen e[MAX_AUTORES];
        int n = Leer_Resumen(carga, largo, e, MAX_AUTORES);
        if (n < 0)
            return -1;
        Comprobar(largo == 2 + (std::size_t)n * (LONG_AUTOR + 8), "resumen de largo que no cuadra");
        Conciliacion_Nos_Falta(e, n);
        Servidas s = {e, n};
        int enviadas = Conciliacion_Faltan(e, n, AHORA, MAX_LINEAS_PONERSE_AL_DIA, Al_Servir, &s);
        Comprobar(enviadas >= 0 && enviadas <= MAX_LINEAS_PONERSE_AL_DIA, "demasiadas lineas servidas");
    } else if (tipo == TRAMA_PRESENCIA) {
        int p = Leer_Presencia(carga, largo);
        if (p < 0)
            return -1;
        Comprobar(p == 0 || p == 1, "presencia que no es 0 ni 1");
    } else if (tipo == TRAMA_MIEMBROS) {
        static Miembro_Trama m[MAX_MIEMBROS_TRAMA];
        static std::uint8_t area[CABECERA_TRAMA + MAX_TRAMA];
        Id_Autor suyo;
        int n = Leer_Miembros(carga, largo, &suyo, m, MAX_MIEMBROS_TRAMA);
        if (n < 0)
            return -1;
        // Written back, the same bytes.
        std::size_t escrito = Trama_Miembros(&suyo, m, n, area, sizeof area);
        Comprobar(escrito == CABECERA_TRAMA + largo && memcmp(area + CABECERA_TRAMA, carga, largo) == 0,
                  "la lista de miembros no vuelve igual");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    if (largo == 0)
        return 0;
    Id_Autor propio;
    memset(propio.b, 0x77, sizeof propio.b);
    Conciliacion_Iniciar(&propio, 3);
    // One's own line, so that a summary has something of one's own to be answered with.
    Linea_Trama mia;
    Conciliacion_Linea_Propia("yo", "hola", AHORA, &mia);
    std::size_t paso = datos[0] == 0 ? largo : datos[0];
    Lector_Tramas l = {};
    for (std::size_t i = 1; i < largo; i += paso) {
        std::size_t n = largo - i < paso ? largo - i : paso;
        int r = Tramas_Alimentar(&l, datos + i, n, Al_Leer, NULL);
        Comprobar(l.usado <= CABECERA_TRAMA + MAX_TRAMA && l.capacidad <= CABECERA_TRAMA + MAX_TRAMA,
                  "el lector guarda mas de una trama");
        if (r < 0)
            break;
    }
    Tramas_Liberar(&l);
    return 0;
}
