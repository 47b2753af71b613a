// What a line costs a room too big to run as real copies, simulated in one process
// (tests/entorno/sala_simulada): every member's reconciliation and spreading state, links as queues
// with 0.5 ms latency and 100 Mbit/s each way. Per room: the room forms, then every member says a
// line in turn (60 lines in all, with `entre` ms between two), and the room runs until each member
// shows each line and 15 s more for whatever follows. Printed per room: frame bytes per line, that
// over (N-1) times the line's own frame (what the author alone must send), frames per line by type,
// the time from a line said to its last member showing it (mean and longest), whether every line
// was shown exactly once everywhere, and the process's CPU for the run. "antigua" runs the same room
// with every member acting as the earlier build (full summaries answered with what they lack), the
// algorithm this one replaced. Frame bytes only: TLS and TCP headers are not counted.
//   build-bench/bench/sala_simulada            all the rooms below
//   build-bench/bench/sala_simulada 250 970    one room: members, authors known besides them
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sala_simulada.hpp"

struct Sala_Medida {
    int miembros, autores;  // authors known besides the members
    double rotos;
    bool antigua;
};

static double Cpu_S()
{
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

static void Medir(const Sala_Medida &m)
{
    Opciones_Sala_Simulada o;
    o.miembros = m.miembros;
    o.autores_conocidos = m.autores;
    o.rotos = m.rotos;
    o.antiguos = m.antigua ? m.miembros : 0;
    double cpu = Cpu_S();
    Sala_Simulada *s = Simulacion_Nueva(o);
    Simulacion_Formar(s);
    Simulacion_Poner_A_Cero(s);
    const int lineas = 60;
    for (int k = 0; k < lineas; k++) {
        Simulacion_Decir(s, (k * 7) % m.miembros, "una linea de prueba " + std::to_string(k));
        Simulacion_Correr(s, 200000);
    }
    int todas = Simulacion_Esperar_Todas(s, 30000000);
    std::int64_t llegada = Simulacion_Maximo_Llegada(s);
    double media = Simulacion_Media_Llegada(s);
    Simulacion_Correr(s, 15000000);
    double linea = (double)Simulacion_Largo_Linea(s, 0, "una linea de prueba 10");
    double por_linea = (double)Simulacion_Bytes(s) / lineas;
    printf("%4d miembros, %4d autores mas%s%s: %9.0f B/linea = %6.2f x (N-1) lineas; llegada media %.1f ms, "
           "maxima %.1f ms; %s, %d repetidas; CPU %.1f s\n",
           m.miembros, m.autores, m.rotos > 0 ? ", 10 % de pares rotos" : "", m.antigua ? ", antigua" : "", por_linea,
           por_linea / ((m.miembros - 1) * linea), media / 1000, llegada / 1000.0, todas ? "todas llegaron" : "FALTAN",
           Simulacion_Repetidas(s), Cpu_S() - cpu);
    for (const auto &[tipo, c] : Simulacion_Cuentas(s))
        printf("        tipo %d: %8.1f tramas/linea, %9.0f B/linea\n", tipo, (double)c.tramas / lineas,
               (double)c.bytes / lineas);
    fflush(stdout);
    Simulacion_Liberar(s);
}

int main(int argc, char **argv)
{
    if (argc >= 3) {
        Medir({atoi(argv[1]), atoi(argv[2]), 0, false});
        return 0;
    }
    std::vector<Sala_Medida> salas = {
        {10, 0, 0, true},   {10, 0, 0, false},  {30, 0, 0, true},     {30, 0, 0, false},
        {30, 970, 0, true}, {30, 970, 0, false}, {100, 900, 0, false}, {100, 900, 0.1, false},
        {250, 750, 0, false},
    };
    for (const Sala_Medida &m : salas)
        Medir(m);
    return 0;
}
