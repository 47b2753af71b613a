// The reconciliation at its bounds: 1000 authors known, 20000 lines kept, summaries of 1000
// entries. CPU of taking one line (new, which pushes the oldest kept one out, and repeated) and of
// answering one summary (nothing lacking, and a whole catch-up of 1000 lines).
//   build-bench/bench/bench_conciliacion --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstring>
#include <vector>

#include "conciliacion.hpp"

constexpr std::int64_t T0 = 1800000000LL * 1000000;
constexpr int LINEAS_POR_AUTOR = MAX_LINEAS_RETENIDAS / MAX_AUTORES;

static Id_Autor Id(std::uint32_t n)
{
    Id_Autor id;
    memset(id.b, 0x33, sizeof id.b);
    memcpy(id.b, &n, sizeof n);
    return id;
}

static Linea_Trama Linea(std::uint32_t autor, std::uint64_t secuencia, std::int64_t momento)
{
    Linea_Trama l;
    memset(&l, 0, sizeof l);
    l.autor = Id(autor);
    l.secuencia = secuencia;
    l.momento = momento;
    g_strlcpy(l.nick, "alguien", sizeof l.nick);
    g_strlcpy(l.texto, "hola a todos, esta es una linea de sesenta bytes de charla..", sizeof l.texto);
    return l;
}

// One's own author and 999 more, 20 lines each, interleaved in time over the last hours.
static void Llenar()
{
    Id_Autor propio = Id(0);
    Conciliacion_Iniciar(&propio, 0);
    for (int s = 1; s <= LINEAS_POR_AUTOR; s++)
        for (std::uint32_t a = 0; a < (std::uint32_t)MAX_AUTORES; a++) {
            Linea_Trama l = Linea(a, (std::uint64_t)s, T0 - 3600LL * 1000000 + (s * MAX_AUTORES + a) * 1000LL);
            Conciliacion_Tomar(&l);
        }
}

static std::vector<Entrada_Resumen> Resumen()
{
    std::vector<Entrada_Resumen> r(MAX_AUTORES);
    r.resize((std::size_t)Conciliacion_Resumen(r.data(), MAX_AUTORES));
    return r;
}

static void Nada(void *datos, const Linea_Trama *l)
{
    benchmark::DoNotOptimize(l->secuencia);
    (*(int *)datos)++;
}

// A new line of each author in turn: the oldest kept line goes each time.
static void BM_Tomar_Nueva(benchmark::State &state)
{
    Llenar();
    std::uint64_t s = LINEAS_POR_AUTOR;
    std::uint32_t a = 0;
    std::int64_t momento = T0;
    for (auto _ : state) {
        if (a == 0)
            s++;
        Linea_Trama l = Linea(a, s, momento++);
        if (Conciliacion_Tomar(&l) != LINEA_NUEVA)
            state.SkipWithError("no era nueva");
        a = (a + 1) % MAX_AUTORES;
    }
    state.counters["retenidas"] = Conciliacion_Retenidas();
}
BENCHMARK(BM_Tomar_Nueva)->Unit(benchmark::kMicrosecond);

static void BM_Tomar_Repetida(benchmark::State &state)
{
    Llenar();
    std::uint32_t a = 0;
    for (auto _ : state) {
        Linea_Trama l = Linea(a, LINEAS_POR_AUTOR / 2, T0);
        if (Conciliacion_Tomar(&l) != LINEA_REPETIDA)
            state.SkipWithError("no era repetida");
        a = (a + 1) % MAX_AUTORES;
    }
}
BENCHMARK(BM_Tomar_Repetida)->Unit(benchmark::kMicrosecond);

// Arg 0: the other copy holds the same (nothing goes). Arg 1: it lacks the last line of every
// author (1000 go). Arg 2: it holds nothing (1000 of the 20000 go).
static void BM_Faltan(benchmark::State &state)
{
    Llenar();
    std::vector<Entrada_Resumen> r = Resumen();
    if (state.range(0) == 1)
        for (Entrada_Resumen &e : r)
            e.completo--;
    if (state.range(0) == 2)
        r.clear();
    int enviadas = 0;
    for (auto _ : state)
        Conciliacion_Faltan(r.data(), (int)r.size(), T0, MAX_LINEAS_PONERSE_AL_DIA, Nada, &enviadas);
    state.counters["lineas"] = benchmark::Counter(enviadas, benchmark::Counter::kAvgIterations);
    state.counters["entradas"] = (double)r.size();
}
BENCHMARK(BM_Faltan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

static void BM_Nos_Falta(benchmark::State &state)
{
    Llenar();
    std::vector<Entrada_Resumen> r = Resumen();
    for (auto _ : state)
        benchmark::DoNotOptimize(Conciliacion_Nos_Falta(r.data(), (int)r.size()));
}
BENCHMARK(BM_Nos_Falta)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
