// Benchmarks of the tick's parts on the real library: the real main window shown under a display,
// the real listening socket on port 64000, and 100 peers connected to it over loopback through the
// real key exchange. Run it through bench/correr.sh (own network namespace and virtual display).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lista_peers.hpp"
#include "ventana_principal.hpp"
#include "comun.hpp"
#include "configuracion.hpp"
#include "net.hpp"
#include "support.hpp"
#include "util.hpp"
#include "conversacion.hpp"
#include "sondeo.hpp"

static const char NICK_LOCAL[] = "Carganick";
constexpr int NUM_PEERS = 100;

static int peers[NUM_PEERS];  // our ends of the connections, in the order the program took them
static std::string directorio;

// A 60-byte chat line without the local nick, as the memory figures assume.
static const char LINEA_60[] = "hola a todos, esta es una linea de sesenta bytes de charla..";
static_assert(sizeof LINEA_60 - 1 == 60);
static std::string Linea_60() { return LINEA_60; }

static int Lineas_Conversacion() { return gtk_text_buffer_get_line_count(Buffer()) - 1; }

static GtkAdjustment *Ajuste_Vertical()
{
    return gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(lookup_widget(Get_Main_Window(), "scroll_conversacion")));
}

// After the layout, the newest chat line (the one before the empty line the last break opens) lies
// wholly within the page the view shows.
static bool Vista_Al_Final()
{
    GtkAdjustment *ajuste = Ajuste_Vertical();
    GtkTextIter ultima;
    gtk_text_buffer_get_iter_at_line(Buffer(), &ultima, Lineas_Conversacion() - 1);
    int y, alto;
    gtk_text_view_get_line_yrange(GTK_TEXT_VIEW(lookup_widget(Get_Main_Window(), "Texto_conversacion")),
                                  &ultima, &y, &alto);
    return y >= ajuste->value - 1 && y + alto <= ajuste->value + ajuste->page_size + 1;
}

static std::string Texto_Ajuste(const char *error)
{
    GtkAdjustment *ajuste = Ajuste_Vertical();
    char texto[200];
    snprintf(texto, sizeof texto, "%s (value %.0f, upper %.0f, page_size %.0f)", error, ajuste->value,
             ajuste->upper, ajuste->page_size);
    return texto;
}

static void Vaciar_Conversacion()
{
    gtk_text_buffer_set_text(Buffer(), "", 0);
    Drenar();
}

static void Enviar_Todo(int fd, const std::string &datos)
{
    size_t hecho = 0;
    while (hecho < datos.size()) {
        ssize_t n = send(fd, datos.data() + hecho, datos.size() - hecho, MSG_NOSIGNAL);
        if (n <= 0) {
            perror("send");
            exit(1);
        }
        hecho += (size_t)n;
    }
}

// Throws away what the program sent to our ends.
static void Vaciar_Peers()
{
    char basura[65536];
    for (int fd : peers)
        while (recv(fd, basura, sizeof basura, MSG_DONTWAIT) > 0) {
        }
}

// Waits (at most a second) until the program's end of every connection has something to read, so
// that what is timed afterwards finds the bytes there.
static bool Esperar_Legibles()
{
    Tabla_Peers *tabla = Get_Lista();
    pollfd p[MAX_PEERS];
    for (int i = 0; i < tabla->num_peers; i++)
        p[i] = {tabla->peers[i].socket, POLLIN, 0};
    auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < fin) {
        int listos = 0;
        poll(p, (nfds_t)tabla->num_peers, 0);
        for (int i = 0; i < tabla->num_peers; i++)
            listos += (p[i].revents & POLLIN) != 0;
        if (listos == tabla->num_peers)
            return true;
    }
    return false;
}

// Connects the peers one by one, each sending key and nick at once so the program's accept finds
// them already there (timeout_in is 0 for the set-up), and the program's tick takes each one in.
static bool Conectar_Peers()
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(PUERTO_ESCUCHA);
    for (int i = 0; i < NUM_PEERS; i++) {
        peers[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peers[i] < 0 || connect(peers[i], (sockaddr *)&sa, sizeof sa) != 0)
            return false;
        char nick[16];
        snprintf(nick, sizeof nick, "peer%03d", i);
        Enviar_Todo(peers[i], std::string(LLAVE_HANDSHAKE) + nick);
        for (int intento = 0; intento < 200 && Get_Lista()->num_peers == i; intento++)
            Recivir_Todos();
        if (Get_Lista()->num_peers != i + 1)
            return false;
    }
    Refrescar_ListaPeers();
    Vaciar_Peers();
    Drenar();
    return true;
}

// ---- Receive poll ----

static void BM_Recivir_Todos_inactivos(benchmark::State &estado)
{
    for (auto _ : estado)
        Recivir_Todos();
    if (Get_Lista()->num_peers != NUM_PEERS || is_Conversacion_updated())
        estado.SkipWithError("the idle poll changed the peer table");
}
BENCHMARK(BM_Recivir_Todos_inactivos)->Unit(benchmark::kMicrosecond);

static void BM_Recivir_Todos_una_linea_cada_uno(benchmark::State &estado)
{
    const std::string linea = Linea_60();
    Tabla_Peers *tabla = Get_Lista();
    for (auto _ : estado) {
        estado.PauseTiming();
        for (int fd : peers)
            Enviar_Todo(fd, linea);
        if (!Esperar_Legibles()) {
            estado.SkipWithError("lines did not reach the program");
            break;
        }
        estado.ResumeTiming();

        Recivir_Todos();

        estado.PauseTiming();
        bool enteras = true;
        for (int i = 0; i < tabla->num_peers; i++) {
            enteras = enteras && linea == tabla->peers[i].mensaje;
            tabla->peers[i].mensaje[0] = '\0';
        }
        end_Conversacion_update();
        if (!enteras) {
            estado.SkipWithError("a peer's line was not received whole");
            break;
        }
        estado.ResumeTiming();
    }
}
BENCHMARK(BM_Recivir_Todos_una_linea_cada_uno)->Unit(benchmark::kMicrosecond);

// ---- One whole tick: receive, peer list, conversation ----

// Arg 0: the tick function alone. Arg 1: also the layout and drawing it leaves for the main loop.
static void BM_Tick_una_linea_de_cada_peer(benchmark::State &estado)
{
    const bool dibujo = estado.range(0) == 1;
    const std::string linea = Linea_60();
    long fuera_de_vista = 0;  // ticks after which the newest line was not on the page shown
    for (auto _ : estado) {
        estado.PauseTiming();
        Vaciar_Conversacion();
        for (int fd : peers)
            Enviar_Todo(fd, linea);
        if (!Esperar_Legibles()) {
            estado.SkipWithError("lines did not reach the program");
            break;
        }
        estado.ResumeTiming();

        Timeout_event(NULL);
        if (dibujo)
            Drenar();

        estado.PauseTiming();
        if (Lineas_Conversacion() != NUM_PEERS) {
            estado.SkipWithError("the tick did not print one line a peer");
            break;
        }
        // Counted, not fatal: the time is wanted even where the view stays behind.
        if (dibujo && !Vista_Al_Final())
            fuera_de_vista++;
        estado.ResumeTiming();
    }
    if (dibujo)
        estado.counters["ultima_fuera_de_vista"] =
            benchmark::Counter((double)fuera_de_vista / (double)std::max<int64_t>(1, estado.iterations()));
    estado.SetLabel(dibujo ? "tick+dibujo" : "tick");
}
BENCHMARK(BM_Tick_una_linea_de_cada_peer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Send ----

static void BM_Enviar_Todos_255(benchmark::State &estado)
{
    const std::string linea(255, 'x');
    long vueltas = 0;
    for (auto _ : estado) {
        Enviar_Todos(linea.c_str());
        // The peers read now and then, so the socket buffers never fill.
        if (++vueltas % 16 == 0) {
            estado.PauseTiming();
            Vaciar_Peers();
            estado.ResumeTiming();
        }
    }
    Vaciar_Peers();
    estado.SetBytesProcessed(estado.iterations() * 255 * NUM_PEERS);
}
BENCHMARK(BM_Enviar_Todos_255)->Unit(benchmark::kMicrosecond);

// ---- Conversation ----

// Fills the conversation with `lineas` lines as peers' lines are printed, laid out and drawn.
static void Llenar_Conversacion(int lineas)
{
    if (Lineas_Conversacion() == lineas)
        return;
    Vaciar_Conversacion();
    const std::string linea = Linea_60();
    for (int i = 0; i < lineas; i++) {
        PrintCadena("peer042", linea.c_str());
        if (i % 1000 == 999)
            Drenar();
    }
    Drenar();
}

// Arg 0: lines already in the conversation. Arg 1: 0 the call alone, 1 with the layout and drawing
// it leaves for the main loop. The appended line is removed untimed, so every append sees the same
// conversation.
static void BM_PrintCadena(benchmark::State &estado)
{
    const int lineas = (int)estado.range(0);
    const bool dibujo = estado.range(1) == 1;
    const std::string linea = Linea_60();
    Llenar_Conversacion(lineas);
    GtkTextBuffer *buffer = Buffer();
    for (auto _ : estado) {
        PrintCadena("peer007", linea.c_str());
        if (dibujo)
            Drenar();

        estado.PauseTiming();
        if (Lineas_Conversacion() != lineas + 1) {
            estado.SkipWithError("PrintCadena did not add exactly one line");
            break;
        }
        if (dibujo && !Vista_Al_Final()) {
            estado.SkipWithError(Texto_Ajuste("the view did not follow the end of the conversation").c_str());
            break;
        }
        GtkTextIter ini, fin;
        gtk_text_buffer_get_iter_at_line(buffer, &ini, lineas);
        gtk_text_buffer_get_end_iter(buffer, &fin);
        gtk_text_buffer_delete(buffer, &ini, &fin);
        Drenar();
        estado.ResumeTiming();
    }
    estado.SetLabel(dibujo ? "llamada+dibujo" : "llamada");
}
BENCHMARK(BM_PrintCadena)
    ->ArgsProduct({{0, 1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// ---- Peer list ----

// Sets the peer table's change flag through a real removal, then puts the record back: the table
// is the same 100 peers every time, and the removal's close hits a duplicate of the socket.
static void Marcar_Lista_Cambiada()
{
    Tabla_Peers *tabla = Get_Lista();
    Peer copia = tabla->peers[NUM_PEERS - 1];
    tabla->peers[NUM_PEERS - 1].socket = dup(copia.socket);
    Eliminar_Peer_index(NUM_PEERS - 1);
    tabla->peers[NUM_PEERS - 1] = copia;
    tabla->num_peers = NUM_PEERS;
}

// Arg 0: the rebuild alone; 1: with the layout and drawing it leaves for the main loop.
static void BM_Refrescar_ListaPeers(benchmark::State &estado)
{
    const bool dibujo = estado.range(0) == 1;
    for (auto _ : estado) {
        estado.PauseTiming();
        Marcar_Lista_Cambiada();
        estado.ResumeTiming();

        Refrescar_ListaPeers();
        if (dibujo)
            Drenar();
    }
    Drenar();
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(ListaPeers));
    if (is_Refrescar_Lista() || gtk_tree_model_iter_n_children(modelo, NULL) != NUM_PEERS)
        estado.SkipWithError("the list was not rebuilt with every peer");
    estado.SetLabel(dibujo ? "llamada+dibujo" : "llamada");
}
BENCHMARK(BM_Refrescar_ListaPeers)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- Mention test ----

struct Caso_Contiene {
    const char *nombre;
    int posicion;  // where the nick starts in the text; -1: absent
};
static const Caso_Contiene CASOS_CONTIENE[] = {
    {"ausente", -1},
    {"al_principio", 0},
    {"en_medio", 500},
    {"al_final", 1000 - (int)sizeof NICK_LOCAL + 1},
};

// Arg 0: index into CASOS_CONTIENE. The text is 1,000 bytes of ordinary chat.
static void BM_contiene_1000(benchmark::State &estado)
{
    const Caso_Contiene &caso = CASOS_CONTIENE[estado.range(0)];
    const std::string frase = "que tal estais, yo aqui probando el programa otra vez con calma. ";
    std::string texto;
    while (texto.size() < 1000)
        texto += frase;
    texto.resize(1000);
    if (caso.posicion >= 0)
        texto.replace((size_t)caso.posicion, strlen(NICK_LOCAL), NICK_LOCAL);
    const int esperado = caso.posicion >= 0;
    int resultado = 0;
    for (auto _ : estado) {
        resultado = contiene(texto.c_str(), NICK_LOCAL);
        benchmark::DoNotOptimize(resultado);
    }
    if (resultado != esperado)
        estado.SkipWithError("contiene gave the wrong answer");
    estado.SetLabel(caso.nombre);
}
BENCHMARK(BM_contiene_1000)->DenseRange(0, 3)->Unit(benchmark::kNanosecond);

int main(int argc, char **argv)
{
    // HOME and the working directory are a fresh directory, with the nick fixed in the settings.
    char plantilla[] = "/tmp/parlox-bench-XXXXXX";
    if (mkdtemp(plantilla) == NULL || chdir(plantilla) != 0) {
        perror("directorio temporal");
        return 1;
    }
    directorio = plantilla;
    setenv("HOME", plantilla, 1);
    FILE *conf = fopen(".parlox.conf", "w");
    if (conf == NULL)
        return 1;
    fprintf(conf, "NOMBRE \"%s\"\n", NICK_LOCAL);
    fclose(conf);

    gtk_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);

    GtkWidget *ventana = create_Ventana_Principal();
    gtk_widget_show(ventana);
    Drenar();
    int codigo = 0;
    if (!is_Escuchando()) {
        fprintf(stderr, "El puerto %d no se pudo abrir: ejecutalo con bench/correr.sh\n", PUERTO_ESCUCHA);
        codigo = 1;
    } else {
        Get_Config()->timeout_in = 0;  // our peers send their key before the program accepts
        if (!Conectar_Peers()) {
            fprintf(stderr, "No se pudieron conectar %d peers (conectados: %d)\n", NUM_PEERS,
                    Get_Lista()->num_peers);
            codigo = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
    }
    benchmark::Shutdown();
    for (int fd : peers)
        if (fd > 0)
            close(fd);
    finaliza_Socket();
    std::filesystem::remove_all(directorio);
    return codigo;
}
