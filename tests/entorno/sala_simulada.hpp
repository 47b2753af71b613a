// A room of many copies in one process, on a clock of its own: each member has its own state of the
// reconciliation and of the spreading of lines (swapped in as it acts), and every link is a pair of
// queues that carry the frames' bytes with a latency and a bandwidth. Links may be missing (a
// broken pair), cut and made again (a partition that heals). What the room sends is counted by
// frame type, and every line shown by every member is counted, to check that each is shown once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tramas.hpp"

struct Opciones_Sala_Simulada {
    int miembros = 10;
    std::int64_t latencia_us = 500;              // one way
    std::int64_t bytes_por_segundo = 12500000;   // a link's bandwidth, each way (100 Mbit/s)
    double rotos = 0;                            // share of pairs with no link
    unsigned semilla = 1;
    int autores_conocidos = 0;  // authors every member holds a line of before the room forms
    int antiguos = 0;           // the first this many members act as the earlier build
};

struct Cuenta_Tramas {
    std::uint64_t tramas = 0, bytes = 0;
};

struct Sala_Simulada;

Sala_Simulada *Simulacion_Nueva(const Opciones_Sala_Simulada &o);
void Simulacion_Liberar(Sala_Simulada *s);
// Links every pair that is not broken and lets the room settle (the first notes and catch-up).
void Simulacion_Formar(Sala_Simulada *s);
// Member `i` says a line now.
void Simulacion_Decir(Sala_Simulada *s, int i, const std::string &texto);
// The clock moves on `us`, with everything due in that time delivered and every member's step run.
void Simulacion_Correr(Sala_Simulada *s, std::int64_t us);
// Cuts (or makes again) the link between `a` and `b`.
void Simulacion_Cortar(Sala_Simulada *s, int a, int b);
void Simulacion_Unir(Sala_Simulada *s, int a, int b);
// Member `i` stops and starts again with what it held (a restart with its store) or with nothing
// (a late arrival, `vacio`): every link of it goes, and it links again with every member it is
// not broken from.
void Simulacion_Reiniciar(Sala_Simulada *s, int i, int vacio);
// Runs until every line said is shown by every member, or `max_us` passed. 1 when all arrived.
int Simulacion_Esperar_Todas(Sala_Simulada *s, std::int64_t max_us);
// Lines shown more than once by any member, and lines said that some member never showed.
int Simulacion_Repetidas(const Sala_Simulada *s);
int Simulacion_Faltan(const Sala_Simulada *s);
// Counters since the last Simulacion_Poner_A_Cero, by frame type.
const std::map<std::uint8_t, Cuenta_Tramas> &Simulacion_Cuentas(const Sala_Simulada *s);
void Simulacion_Poner_A_Cero(Sala_Simulada *s);
std::uint64_t Simulacion_Bytes(const Sala_Simulada *s);  // all types
// The longest time from a line said to its last member showing it, over the lines said since the
// last Simulacion_Poner_A_Cero; and the mean.
std::int64_t Simulacion_Maximo_Llegada(const Sala_Simulada *s);
double Simulacion_Media_Llegada(const Sala_Simulada *s);
std::int64_t Simulacion_Ahora(const Sala_Simulada *s);
int Simulacion_Links_Caidos(const Sala_Simulada *s);  // links dropped for breaking a rule
// The size of a LINEA frame for a line of `texto` by member `i`'s nick.
std::size_t Simulacion_Largo_Linea(const Sala_Simulada *s, int i, const std::string &texto);
