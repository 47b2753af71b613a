// Any bytes a peer can send on a file connection: a holder reading a request and a taker reading
// answers. Reading never crashes; a request taken is one the holder may serve (a known kind, a
// range from 1 byte to MAX_LARGO_PEDIDO within 1 TB, a map with nothing else) and writes back to
// the same bytes; a taker never hands on more bytes than it asked for, nor a piece longer than
// MAX_TROZO, and reads the same answers whatever cuts the bytes come in.
// Input: LONG_PEDIDO bytes of a request; then 8 bytes of the length asked, one byte that says
// where the bytes are cut, and the answers.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transferencia_protocolo.hpp"

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion) {
        fprintf(stderr, "fuzz_transferencia: %s\n", que);
        abort();
    }
}

static void Pedido(const uint8_t *datos)
{
    Pedido_Archivo p;
    if (!Leer_Pedido(datos, &p))
        return;
    if (p.tipo == PEDIDO_MAPA) {
        Comprobar(p.archivo == 0 && p.desde == 0 && p.largo == 0, "un mapa con campos");
    } else {
        Comprobar(p.tipo == PEDIDO_RANGO, "un tipo desconocido");
        Comprobar(p.largo >= 1 && p.largo <= MAX_LARGO_PEDIDO, "un largo fuera de limites");
        Comprobar(p.desde + p.largo <= MAX_TAMANHO_OFERTA && p.desde + p.largo > p.desde, "un rango pasado de un tera");
    }
    guint8 otra_vez[LONG_PEDIDO];
    Escribir_Pedido(&p, otra_vez);
    Comprobar(memcmp(otra_vez, datos, LONG_PEDIDO) == 0, "el pedido no vuelve a los mismos bytes");
}

struct Lectura {
    std::string bytes;
    std::string pasos;  // each answer's end: its status, or 'X' for a broken one
};

static int Tomar(void *ctx, const guint8 *p, std::size_t k)
{
    Comprobar(k <= MAX_TROZO, "un trozo mayor que el maximo");
    ((std::string *)ctx)->append((const char *)p, k);
    return 0;
}

// Reads answers to requests of `largo` bytes one after another, the bytes cut every `corte`.
static Lectura Leer(guint64 largo, const uint8_t *datos, std::size_t n, std::size_t corte)
{
    Lectura l;
    Lector_Respuesta lector;
    Lector_Empezar(&lector, largo);
    std::string de_esta;
    std::size_t hecho = 0;
    while (hecho < n) {
        std::size_t trozo = n - hecho < corte ? n - hecho : corte;
        std::size_t tomados;
        guint8 estado = 0;
        Paso_Respuesta paso = Lector_Alimentar(&lector, datos + hecho, trozo, &tomados, &estado, Tomar, &de_esta);
        Comprobar(tomados <= trozo, "tomo mas de lo dado");
        Comprobar(de_esta.size() <= largo, "mas bytes que los pedidos");
        hecho += tomados;
        if (paso == RESPUESTA_INVALIDA) {
            l.pasos += 'X';
            break;
        }
        if (paso == RESPUESTA_FIN) {
            Comprobar(estado <= MAX_ESTADO, "un estado desconocido");
            l.pasos += (char)('0' + estado);
            l.bytes += de_esta;
            l.bytes += '|';
            de_esta.clear();
            Lector_Empezar(&lector, largo);
        } else {
            Comprobar(tomados == trozo, "siguio sin tomarlo todo");
        }
    }
    l.bytes += de_esta;
    return l;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    if (largo < LONG_PEDIDO)
        return 0;
    Pedido(datos);
    datos += LONG_PEDIDO;
    largo -= LONG_PEDIDO;
    if (largo < 9)
        return 0;
    guint64 pedido = 0;
    for (int i = 0; i < 8; i++)
        pedido = (pedido << 8) | datos[i];
    pedido %= MAX_LARGO_PEDIDO + 1;
    std::size_t corte = 1 + datos[8];
    datos += 9;
    largo -= 9;
    Lectura entera = Leer(pedido, datos, largo, largo ? largo : 1);
    Lectura cortada = Leer(pedido, datos, largo, corte);
    Comprobar(entera.pasos == cortada.pasos, "otras respuestas segun los cortes");
    Comprobar(entera.bytes == cortada.bytes, "otros bytes segun los cortes");
    return 0;
}
