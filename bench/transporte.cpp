// The connection transport on its own, TLS beside plain in one run: CPU of a handshake, of sending
// one line to 99 peers, of receiving one line, and the resident memory of 10 peers. Client and
// server ends live in this process over socket pairs (the memory figure puts the peers' ends in
// another process), so no network namespace or display is needed:
//   build-bench/bench/bench_transporte --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "capa_sockets.hpp"
#include "derivacion.hpp"
#include "transporte.hpp"

static const char LLAVE[] = "Parlox_1.0.1";
static const char LINEA_60[] = "hola a todos, esta es una linea de sesenta bytes de charla..";
static_assert(sizeof LINEA_60 - 1 == 60);

static Transporte *Nuevo(int sock, bool cifrado, Papel_Transporte papel)
{
    // The group key's slow derivation runs once per key in the program, not per connection.
    static unsigned char clave[LONG_CLAVE_DERIVADA];
    static bool derivada;
    if (cifrado && !derivada) {
        char huella[LONG_HUELLA + 1];
        if (!Derivar_Llave(LLAVE, sizeof LLAVE - 1, clave, huella)) {
            fprintf(stderr, "no se pudo derivar la clave\n");
            exit(1);
        }
        derivada = true;
    }
    return cifrado ? Transporte_Cifrado(sock, papel, clave) : Transporte_Plano(sock);
}

// Steps every handshake, waiting for readiness between rounds, until all are over. False if one
// fails.
static bool Negociar_Todos(std::vector<Transporte *> &ts)
{
    std::int64_t limite = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    std::vector<int> hechos(ts.size(), 0);
    for (size_t quedan = ts.size(); quedan > 0;) {
        std::vector<int> socks;
        for (size_t i = 0; i < ts.size(); i++) {
            if (hechos[i])
                continue;
            Paso_Negociacion p = Transporte_Negociar(ts[i], limite);
            if (p == NEGOCIACION_HECHA) {
                hechos[i] = 1;
                quedan--;
            } else if (p != NEGOCIACION_QUIERE_LEER && p != NEGOCIACION_QUIERE_ESCRIBIR) {
                return false;
            } else {
                socks.push_back(Transporte_Socket(ts[i]));
            }
        }
        std::vector<int> listos(socks.size());
        Socket_Esperar_Lectura(socks.data(), listos.data(), (int)socks.size(), 10);
    }
    return true;
}

// `n` connected pairs: ours[i] talks to theirs[i].
struct Pares {
    std::vector<Transporte *> nuestros, suyos;
    Pares(int n, bool cifrado)
    {
        for (int i = 0; i < n; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                abort();
            nuestros.push_back(Nuevo(sv[0], cifrado, TRANSPORTE_CONECTA));
            suyos.push_back(Nuevo(sv[1], cifrado, TRANSPORTE_ACEPTA));
        }
        std::vector<Transporte *> todos = nuestros;
        todos.insert(todos.end(), suyos.begin(), suyos.end());
        if (!Negociar_Todos(todos))
            abort();
    }
    ~Pares()
    {
        for (Transporte *t : nuestros)
            Transporte_Cerrar(t);
        for (Transporte *t : suyos)
            Transporte_Cerrar(t);
    }
};

// Both ends of one connection set up in this thread: the CPU of the two handshakes together, with
// socket pair, session and close included. Plain is today's key exchange and echo of 12 bytes.
static void BM_Negociacion(benchmark::State &state)
{
    bool cifrado = state.range(0);
    std::int64_t limite = g_get_monotonic_time() + (std::int64_t)3600 * G_USEC_PER_SEC;
    for (auto _ : state) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        Transporte *conecta = Nuevo(sv[0], cifrado, TRANSPORTE_CONECTA);
        Transporte *acepta = Nuevo(sv[1], cifrado, TRANSPORTE_ACEPTA);
        if (cifrado) {
            Paso_Negociacion a = NEGOCIACION_QUIERE_ESCRIBIR, b = NEGOCIACION_QUIERE_LEER;
            while (a != NEGOCIACION_HECHA || b != NEGOCIACION_HECHA) {
                a = Transporte_Negociar(conecta, limite);
                b = Transporte_Negociar(acepta, limite);
                if (a > NEGOCIACION_QUIERE_ESCRIBIR || b > NEGOCIACION_QUIERE_ESCRIBIR) {
                    state.SkipWithError("la negociacion fallo");
                    break;
                }
            }
        } else {
            char llave[12];
            Transporte_Enviar(conecta, LLAVE, 12, 1000);
            Transporte_Recibir(acepta, llave, sizeof llave, 1000);
            Transporte_Enviar(acepta, llave, 12, 1000);
            Transporte_Recibir(conecta, llave, sizeof llave, 1000);
        }
        Transporte_Cerrar(conecta);
        Transporte_Cerrar(acepta);
    }
    state.SetLabel(cifrado ? "TLS, los dos extremos" : "plano, los dos extremos");
}
BENCHMARK(BM_Negociacion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Throws away what has piled up on the far ends, untimed, before their buffers fill.
static void Vaciar(Pares &p)
{
    char area[65536];
    for (Transporte *t : p.suyos)
        while (Socket_Recibir(Transporte_Socket(t), area, sizeof area, 0) > 0) {
        }
}

// One 60-byte line to 99 peers, as the send of a typed line does. Arg 0 plain, 1 TLS, 2 the socket
// layer's own send to many, which the network code uses today.
static void BM_Enviar_99(benchmark::State &state)
{
    bool cifrado = state.range(0) == 1;
    Pares p(99, cifrado);
    std::vector<int> socks;
    for (Transporte *t : p.nuestros)
        socks.push_back(Transporte_Socket(t));
    int errores[99];
    int n = 0;
    for (auto _ : state) {
        int tomaron = state.range(0) == 2 ? Socket_Enviar_Varios(socks.data(), errores, 99, LINEA_60, 60, 1000)
                                          : Transporte_Enviar_Varios(p.nuestros.data(), errores, 99, LINEA_60, 60, 1000);
        if (tomaron != 99) {
            state.SkipWithError("un peer no tomo la linea");
            break;
        }
        if (++n % 256 == 0) {
            state.PauseTiming();
            Vaciar(p);
            state.ResumeTiming();
        }
    }
    state.SetLabel(state.range(0) == 2 ? "Socket_Enviar_Varios" : cifrado ? "TLS" : "plano");
}
BENCHMARK(BM_Enviar_99)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One 60-byte line taken in by the receiving end (the send is untimed). Arg 0 plain, 1 TLS.
static void BM_Recibir_Linea(benchmark::State &state)
{
    bool cifrado = state.range(0);
    Pares p(1, cifrado);
    char area[MAX_RECEPCION];
    for (auto _ : state) {
        state.PauseTiming();
        Transporte_Enviar(p.nuestros[0], LINEA_60, 60, 1000);
        state.ResumeTiming();
        if (Transporte_Recibir(p.suyos[0], area, sizeof area, 1000) != 60) {
            state.SkipWithError("no llego la linea");
            break;
        }
    }
    state.SetLabel(cifrado ? "TLS" : "plano");
}
BENCHMARK(BM_Recibir_Linea)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct Residente {
    long anonima, ficheros;  // kB: private memory; pages of mapped files (the libraries' code)
};

static Residente Residente_Kb()
{
    Residente r = {-1, -1};
    FILE *f = fopen("/proc/self/status", "r");
    char linea[256];
    while (f && fgets(linea, sizeof linea, f)) {
        sscanf(linea, "RssAnon: %ld kB", &r.anonima);
        sscanf(linea, "RssFile: %ld kB", &r.ficheros);
    }
    if (f)
        fclose(f);
    return r;
}

// The growth of this process's resident memory from `n` peers, set up, one line each way, after
// it has served plain peers once (so the code every connection runs is in memory, as in a copy that
// has been up a while). The peers' ends run in a process of their own.
static Residente Crecimiento_Aqui(int n, bool cifrado)
{
    Residente fallo = {-1, -1};
    {
        Pares calentar(10, false);
        char area[MAX_RECEPCION];
        for (size_t i = 0; i < calentar.nuestros.size(); i++) {
            Transporte_Enviar(calentar.nuestros[i], LINEA_60, 60, 1000);
            Transporte_Recibir(calentar.suyos[i], area, sizeof area, 1000);
        }
    }
    Residente antes = Residente_Kb();
    std::vector<int> nuestros, suyos;
    for (int i = 0; i < n; i++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return fallo;
        nuestros.push_back(sv[0]);
        suyos.push_back(sv[1]);
    }
    pid_t peers = fork();
    bool somos_peers = peers == 0;
    std::vector<Transporte *> ts;
    for (int i = 0; i < n; i++) {
        close(somos_peers ? nuestros[i] : suyos[i]);
        ts.push_back(Nuevo(somos_peers ? suyos[i] : nuestros[i], cifrado,
                           somos_peers ? TRANSPORTE_ACEPTA : TRANSPORTE_CONECTA));
    }
    Residente resultado = fallo;
    if (Negociar_Todos(ts)) {
        char area[MAX_RECEPCION];
        for (Transporte *t : ts) {
            Transporte_Enviar(t, LINEA_60, 60, 1000);
            Transporte_Recibir(t, area, sizeof area, 1000);
        }
        Residente despues = Residente_Kb();
        resultado = {despues.anonima - antes.anonima, despues.ficheros - antes.ficheros};
    }
    if (somos_peers)
        _exit(0);
    waitpid(peers, NULL, 0);
    return resultado;
}

// The same in a new run of this program: a forked copy would count again every library page its
// parent had already touched.
static Residente Crecimiento(int n, bool cifrado)
{
    Residente r = {-1, -1};
    char *programa = g_file_read_link("/proc/self/exe", NULL);
    if (programa == NULL)
        return r;
    std::string orden = std::string(programa) + " --residente " + std::to_string(n) + (cifrado ? " tls" : " plano");
    g_free(programa);
    FILE *tubo = popen(orden.c_str(), "r");
    if (tubo == NULL || fscanf(tubo, "%ld %ld", &r.anonima, &r.ficheros) != 2)
        r = {-1, -1};
    if (tubo)
        pclose(tubo);
    return r;
}

// Resident memory of a copy with Arg peers, plain and TLS, each in a new run of this program.
static void BM_Memoria_Peers(benchmark::State &state)
{
    int n = (int)state.range(0);
    Residente plano = {0, 0}, cifrado = {0, 0};
    for (auto _ : state) {
        plano = Crecimiento(n, false);
        cifrado = Crecimiento(n, true);
    }
    if (plano.anonima < 0 || cifrado.anonima < 0)
        state.SkipWithError("no se pudo medir");
    state.counters["anon_plano_kB"] = (double)plano.anonima;
    state.counters["anon_tls_kB"] = (double)cifrado.anonima;
    state.counters["ficheros_plano_kB"] = (double)plano.ficheros;
    state.counters["ficheros_tls_kB"] = (double)cifrado.ficheros;
    state.counters["tls_sobre_plano_kB"] =
        (double)(cifrado.anonima + cifrado.ficheros - plano.anonima - plano.ficheros);
}
BENCHMARK(BM_Memoria_Peers)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--residente") == 0) {
        Residente r = Crecimiento_Aqui(atoi(argv[2]), strcmp(argv[3], "tls") == 0);
        printf("%ld %ld\n", r.anonima, r.ficheros);
        return r.anonima < 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
