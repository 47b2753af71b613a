// Hostile peers and a failing disk against the built program. Each case keeps a probe connected
// that names the program's nick while it is away, so the gaps between its away answers show how
// long a tick was held; each ends with a well-behaved peer that must still connect and chat.
// What the program did is read from its stdout.txt and from what the peers receive.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuracion.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"
#include "sonda.hpp"

namespace {

using Reloj = std::chrono::steady_clock;

const std::string LLAVE(LLAVE_HANDSHAKE);
const std::string AUSENTE = "Estoy fuera...";
const std::string NICK = "victima";
constexpr int TIMEOUT_IN_MS = 200;
// Between two answers: the 500 ms wait of the timer and one tick, which may be held for timeout_in
// plus the one-second nick wait. The rest is room for a loaded machine and the sanitizer build,
// far below the waits this guards against.
constexpr int HUECO_MAXIMO_MS = 500 + TIMEOUT_IN_MS + 1000 + 800;
constexpr int PLAZO_FINAL_MS = 20000;

double Segundos_Desde(Reloj::time_point inicio)
{
    return std::chrono::duration<double>(Reloj::now() - inicio).count();
}

bool Hasta(const std::function<bool()> &condicion, int ms)
{
    auto fin = Reloj::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (condicion())
            return true;
        if (Reloj::now() >= fin)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The program's nick arrived whole; an away answer sent later in the same tick may follow it.
bool Con_Nick(const Saludo &s) { return s.nick.datos.compare(0, NICK.size(), NICK) == 0; }

std::string Quitar(std::string texto, const std::string &trozo)
{
    for (size_t p = texto.find(trozo); p != std::string::npos; p = texto.find(trozo, p))
        texto.erase(p, trozo.size());
    return texto;
}

class Hostil : public testing::Test {
protected:
    Directorio_Temporal home, trabajo;
    std::unique_ptr<Programa> parlox;
    unsigned long ventana = 0;
    Sonda sonda;

    std::string Conf() const { return home.Fichero(".parlox.conf"); }
    std::string Salida() const { return Leer_Fichero(trabajo.Fichero("stdout.txt")); }
    std::string Errores() const { return Leer_Fichero(trabajo.Fichero("stderr.txt")); }

    // The focus to the input line, so that typed keys go there.
    void Foco_En_Entrada() { ASSERT_TRUE(parlox->Atspi({"foco", "Parlox", "Mensaje"}).Hecho()); }

    // Starts the program away, with the probe connected and naming it.
    void Arrancar(const std::string &mas_configuracion = "")
    {
        Escribir_Fichero(Conf(), "NOMBRE \"" + NICK + "\"\nTIMEOUT_IN " + std::to_string(TIMEOUT_IN_MS) +
                                     "\nTIMEOUT_OUT 200\n" + mas_configuracion);
        parlox = std::make_unique<Programa>(home.Ruta(), trabajo.Ruta());
        ventana = parlox->Esperar_Ventana();
        ASSERT_NE(ventana, 0ul) << "the main window did not appear";
        ASSERT_TRUE(parlox->Atspi({"esperar", "Parlox"}, 10000).Hecho());
        ASSERT_TRUE(parlox->Atspi({"menu", "Parlox", "Modos", "Fuera"}).Hecho());
        ASSERT_TRUE(sonda.Conectar("sonda")) << Salida();
        sonda.Empezar("hola " + NICK);
        ASSERT_TRUE(sonda.Esperar_Respuesta(5000)) << "the program does not answer away";
    }

    // A well-behaved copy connects (queued behind whatever came before it) and chats: its mention
    // draws an away answer. Stops the probe.
    void Peer_Final()
    {
        auto inicio = Reloj::now();
        Peer_Guionizado final_;
        Saludo s = final_.Saludo_Entrante(LLAVE, "final", PLAZO_FINAL_MS);
        ASSERT_EQ(LLAVE, s.llave.datos) << "the last peer was not let in";
        EXPECT_TRUE(Con_Nick(s)) << s.nick.datos;
        // From here on only this peer names the program, so an answer is an answer to it.
        sonda.Parar();
        ASSERT_TRUE(final_.Enviar("que tal, " + NICK));
        std::string visto;
        Hasta([&] {
            Recepcion r = final_.Recibir(4096, 100);
            visto += r.datos;
            return visto.find(AUSENTE) != std::string::npos || Segundos_Desde(inicio) * 1000 > PLAZO_FINAL_MS;
        }, PLAZO_FINAL_MS + 1000);
        EXPECT_NE(visto.find(AUSENTE), std::string::npos) << "the last peer got no answer";
        EXPECT_LE(Segundos_Desde(inicio) * 1000, PLAZO_FINAL_MS);
        EXPECT_TRUE(Hasta([&] { return Salida().find("Conexion con final establecida\n") != std::string::npos; }, 2000));
    }

    // The probe's longest gap, the program alive, and no toolkit complaint about what it was shown.
    void Comprobar_Final()
    {
        sonda.Parar();
        printf("sonda: %d respuestas, hueco maximo %d ms\n", sonda.Respuestas(), sonda.Hueco_Maximo_Ms());
        EXPECT_LE(sonda.Hueco_Maximo_Ms(), HUECO_MAXIMO_MS) << "a tick was held too long";
        EXPECT_TRUE(parlox->Vivo());
        std::string errores = Errores();
        EXPECT_EQ(errores.find("CRITICAL"), std::string::npos) << errores;
        EXPECT_EQ(errores.find("WARNING"), std::string::npos) << errores;
    }
};

// ---- Peers that hold the program ----

TEST_F(Hostil, TenPeersSendTheKeyAndStaySilent)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar());
    std::vector<std::unique_ptr<Peer_Guionizado>> mudos;
    for (int i = 0; i < 10; i++) {
        mudos.push_back(std::make_unique<Peer_Guionizado>());
        // Each from an address of its own, as ten hosts: one address holds a few set-ups at most.
        ASSERT_TRUE(mudos.back()->Conectar_Desde("127.0.0." + std::to_string(10 + i)) && mudos.back()->Enviar(LLAVE)) << i;
    }
    Peer_Final();
    // Each is let in after its one-second nick wait, under its address: the last peer, which
    // does not wait on them, may be through before those waits are over.
    Hasta([&] { return Contar(Salida(), "Conexion con 127.0.0.1") >= 10; }, 5000);
    EXPECT_EQ(10, Contar(Salida(), "Fallo al recivir nombre\n")) << Salida();
    EXPECT_EQ(10, Contar(Salida(), "Conexion con 127.0.0.1"));
    Comprobar_Final();
}

TEST_F(Hostil, A150ConnectionFloodThen101RealPeersOfWhichOnly100AreRecorded)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar());
    // As fast as possible: non-blocking connects, then all closed. Only what fits the listen queue
    // is ever accepted, each failing its key read.
    std::vector<int> avalancha;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(PUERTO_PRUEBA);
    for (int i = 0; i < 150; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        connect(s, (sockaddr *)&sa, sizeof sa);
        avalancha.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int s : avalancha)
        close(s);

    // The probe is the first real peer; 100 more come, key and nick sent at once, eight at a time
    // so none waits beyond the listen queue.
    std::vector<std::unique_ptr<Peer_Guionizado>> peers;
    for (int i = 0; i < 100; i += 8) {
        int hasta = std::min(i + 8, 100);
        for (int j = i; j < hasta; j++) {
            peers.push_back(std::make_unique<Peer_Guionizado>());
            ASSERT_TRUE(peers[j]->Conectar_Desde("127.0.1." + std::to_string(j + 1)) &&
                        peers[j]->Enviar(LLAVE + "p" + std::to_string(j)))
                << j;
        }
        for (int j = i; j < hasta && j < 99; j++)
            ASSERT_EQ(LLAVE + NICK, peers[j]->Recibir_Todo(LLAVE.size() + NICK.size(), 15000)) << j;
    }
    // The hundred-and-first is refused without an echo.
    Recepcion rechazo = peers[99]->Recibir(64, 15000);
    EXPECT_EQ(0, rechazo.resultado) << "got: " << rechazo.datos;
    EXPECT_TRUE(Hasta([&] { return Contar(Salida(), "Tabla de peers llena, conexion rechazada\n") == 1; }, 3000));
    // The last peers' records may still be on their way when the refusal is logged: a slot is
    // held from the key on.
    Hasta([&] { return Contar(Salida(), " establecida\n") >= 100; }, 3000);
    std::string salida = Salida();
    EXPECT_EQ(99, Contar(salida, "Conexion con p"));
    EXPECT_EQ(0, Contar(salida, "Conexion con p99 "));
    EXPECT_EQ(100, Contar(salida, " establecida\n")) << "never more than 100 recorded";

    // The probe kept its answers coming with a full table; the others leave and a new one gets in.
    peers.clear();
    EXPECT_TRUE(Hasta([&] { return Contar(Salida(), "Fallo o cierre de conexion de p") == 99; }, 5000));
    Peer_Final();
    Comprobar_Final();
}

// ---- What a peer sends ----

TEST_F(Hostil, BytesOtherThanTheKeyAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar());
    std::mt19937 azar(20260101);
    auto Aleatorio = [&](size_t n) {
        std::string s(n, '\0');
        for (char &c : s)
            c = (char)(azar() & 0xFF);
        return s;
    };
    std::string casi = LLAVE;
    casi.back() ^= 1;
    struct Caso {
        const char *que;
        std::string bytes;
    } casos[] = {
        {"random, short", Aleatorio(5)},
        {"random, key-long", Aleatorio(12)},
        {"random, long", Aleatorio(5000)},
        {"one bit off", casi},
        {"zero bytes", std::string(12, '\0')},
    };
    std::vector<std::unique_ptr<Peer_Guionizado>> peers;
    for (const Caso &c : casos) {
        peers.push_back(std::make_unique<Peer_Guionizado>());
        ASSERT_TRUE(peers.back()->Conectar_Desde("127.0.0." + std::to_string(10 + peers.size())) &&
                    peers.back()->Enviar(c.bytes))
            << c.que;
    }
    for (size_t i = 0; i < peers.size(); i++) {
        Recepcion r = peers[i]->Recibir(64, 10000);
        EXPECT_EQ(0, r.resultado) << casos[i].que << ": closed without an echo, got " << r.datos;
    }
    EXPECT_TRUE(Hasta([&] { return Contar(Salida(), "Llave incorrecta, ") == 5; }, 3000)) << Salida();
    EXPECT_EQ(0, Contar(Salida(), "Conectado con"));
    Peer_Final();
    Comprobar_Final();
}

TEST_F(Hostil, OddNicksAndTextsAndAMegabyteBurst)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar());

    // A megabyte right after the nick swap: taken 1023 bytes a tick, never holding a tick, for
    // longer than this test lasts.
    Peer_Guionizado rafaga;
    Saludo s = rafaga.Saludo_Entrante(LLAVE, "rafaga");
    ASSERT_TRUE(Con_Nick(s)) << s.nick.datos;
    std::string mega(1 << 20, 'x');
    for (size_t i = 0; i < mega.size(); i += 997)
        mega[i] = (char)(0x80 | (i & 0x7F));  // sprinkled bytes that are not UTF-8
    size_t salido = 0;
    auto limite = Reloj::now() + std::chrono::seconds(5);
    while (salido < mega.size() && Reloj::now() < limite) {
        ssize_t n = send(rafaga.Socket(), mega.data() + salido, mega.size() - salido, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            salido += (size_t)n;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(mega.size(), salido) << "the connection took less than the whole burst";

    // Nicks with a zero byte and with bytes that are not UTF-8, and a nick that fills the 255-byte
    // read with two-byte characters: recorded up to the zero byte, as they came, and cut to 99
    // bytes at a character boundary; stdout.txt shows the bytes that are no character escaped.
    std::string enhes;
    for (int i = 0; i < 127; i++)
        enhes += "ñ";
    struct Caso {
        std::string nick, en_salida;
    } casos[] = {
        {std::string("nu\0lo", 5), "nu"},
        {"\xe9l\xff\xfe", "\\xe9l\\xff\\xfe"},
        {enhes + "z", enhes.substr(0, 98)},
    };
    std::vector<std::unique_ptr<Peer_Guionizado>> raros;
    for (const Caso &c : casos) {
        raros.push_back(std::make_unique<Peer_Guionizado>());
        ASSERT_TRUE(Con_Nick(raros.back()->Saludo_Entrante(LLAVE, c.nick)));
        EXPECT_TRUE(Hasta([&] { return Contar(Salida(), "Conexion con " + c.en_salida + " establecida\n") == 1; },
                          3000)) << Salida();
    }
    for (auto &p : raros) {
        ASSERT_TRUE(p->Enviar(std::string("a\0b", 3)));
        ASSERT_TRUE(p->Enviar("\xff\xfe\xc3 texto \xe9 roto \x80"));
    }
    Peer_Final();
    Comprobar_Final();

    // A nick longer than the 255-byte read: its tail reaches the receive poll as a message, here one
    // that names the program, so it draws an away answer although the probe has stopped.
    Peer_Guionizado largo;
    Saludo saludo_largo = largo.Saludo_Entrante(LLAVE, std::string(255, 'n') + " hola " + NICK);
    ASSERT_TRUE(Con_Nick(saludo_largo)) << saludo_largo.nick.datos;
    std::string visto = saludo_largo.nick.datos.substr(NICK.size());
    Hasta([&] {
        visto += largo.Recibir(4096, 100).datos;
        return visto.find(AUSENTE) != std::string::npos;
    }, 5000);
    EXPECT_NE(visto.find(AUSENTE), std::string::npos) << "the nick's tail was lost";
    EXPECT_EQ(1, Contar(Salida(), "Conexion con " + std::string(99, 'n') + " establecida\n"));
    EXPECT_TRUE(parlox->Vivo());
}

// ---- A peer that never reads ----

// The namespace's TCP buffers (the test runs in a network namespace of its own) held to their
// smallest for a scope, so a few kilobytes fill a connection for real.
class Buffers_Minimos {
public:
    Buffers_Minimos()
    {
        for (const char *f : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
            antes.emplace_back(f, Leer_Fichero(f));
            Escribir_Fichero(f, "4096 4096 4096\n");
            ok = ok && Leer_Fichero(f).rfind("4096\t4096\t4096", 0) == 0;
        }
    }
    ~Buffers_Minimos()
    {
        for (auto &[f, valor] : antes)
            Escribir_Fichero(f, valor);
    }
    bool ok = true;

private:
    std::vector<std::pair<std::string, std::string>> antes;
};

TEST_F(Hostil, LinesTypedWhileAPeerNeverReadsFillItsConnection)
{
    Buffers_Minimos buffers;
    ASSERT_TRUE(buffers.ok) << "the test's network namespace did not take the smaller TCP buffers";
    ASSERT_NO_FATAL_FAILURE(Arrancar());
    Peer_Guionizado sordo;
    ASSERT_TRUE(Con_Nick(sordo.Saludo_Entrante(LLAVE, "sordo")));
    ASSERT_NO_FATAL_FAILURE(Foco_En_Entrada());

    // Lines typed twenty at a time, until sending to the peer that never reads fails: its
    // connection is full. The probe reads, so each batch reaches it whole.
    std::string enviado;
    auto inicio = Reloj::now();
    int lineas = 0;
    while (lineas < 1000 && Salida().find("Fallo al enviar\n") == std::string::npos) {
        std::string orden = "timeout 10 xdotool windowactivate --sync " + std::to_string(ventana) +
                            " >/dev/null 2>&1; timeout 120 xdotool key --delay 1";
        for (int i = 0; i < 20; i++) {
            char linea[16];
            snprintf(linea, sizeof linea, "linea %04d", ++lineas);
            for (const char *c = linea; *c; c++)
                orden += *c == ' ' ? std::string(" space") : std::string(" ") + *c;
            orden += " Return";
            enviado += linea;
        }
        Ejecutar(orden);
        ASSERT_TRUE(Hasta([&] { return Quitar(sonda.Recibido(), AUSENTE).size() >= enviado.size(); }, 60000))
            << "the reading peer did not get line " << lineas;
    }
    printf("%d lineas escritas y enviadas en %.1f s\n", lineas, Segundos_Desde(inicio));
    EXPECT_NE(Salida().find("Fallo al enviar\n"), std::string::npos) << "the connection never filled";
    // The reading peer got every line, in order, while the other connection was full.
    EXPECT_TRUE(Quitar(sonda.Recibido(), AUSENTE) == enviado) << "lines lost or changed on the way";

    // What the peer finds once it reads is the lines in order, up to where its connection filled.
    std::string al_sordo = Quitar(sordo.Recibir_Todo(enviado.size(), 3000), AUSENTE);
    EXPECT_LT(al_sordo.size(), enviado.size());
    EXPECT_TRUE(enviado.compare(0, al_sordo.size(), al_sordo) == 0) << "lines changed on the way";
    Peer_Final();
    Comprobar_Final();
}

// ---- Handles above 1023 ----

TEST_F(Hostil, SocketHandlesAbove1023)
{
    // A wrapper that holds descriptors 3 to 1100 open and runs the program in its place, so every
    // socket the program makes, the display's included, gets a handle above 1023. The loop runs
    // in `bash -c`: a bash script keeps its own file open at 255.
    std::string envoltorio = trabajo.Fichero("con-descriptores.sh");
    Escribir_Fichero(envoltorio, "#!/bin/sh\nexec bash -c 'ulimit -n 4096 2>/dev/null; for i in $(seq 3 1100); do "
                                 "eval \"exec $i</dev/null\" || exit 99; done; exec \"$0\"' '" + Ruta_Binario() + "'\n");
    ASSERT_EQ(0, chmod(envoltorio.c_str(), 0755));
    std::string binario = Ruta_Binario();
    setenv("PARLOX_BINARIO", envoltorio.c_str(), 1);
    Arrancar();
    setenv("PARLOX_BINARIO", binario.c_str(), 1);
    if (HasFatalFailure())
        return;

    Peer_Guionizado alto;
    ASSERT_TRUE(Con_Nick(alto.Saludo_Entrante(LLAVE, "alto")));
    parlox->Decir("hola alto");
    std::string visto;
    EXPECT_TRUE(Hasta([&] {
        visto += alto.Recibir(4096, 100).datos;
        return Quitar(visto, AUSENTE) == "hola alto";
    }, 10000)) << visto;
    ASSERT_TRUE(alto.Enviar("hola " + NICK));

    // Every socket the program holds is above 1023.
    std::istringstream fds(
        Ejecutar("find /proc/" + std::to_string(parlox->Pid()) + "/fd -lname 'socket:*' -printf '%f\\n'"));
    int sockets = 0;
    for (int fd; fds >> fd; sockets++)
        EXPECT_GT(fd, 1023);
    EXPECT_GE(sockets, 4) << "the display, the listening socket, the probe, the peer";
    Peer_Final();
    Comprobar_Final();
}

// ---- A save that fails part-way ----

TEST_F(Hostil, ASaveThatFailsPartWayLeavesThePreviousFile)
{
    std::string contactos;
    for (int i = 0; i < 30; i++)
        contactos += "CONTACTO \"" + std::string(200, (char)('a' + i % 26)) + "\" 10.0.0." + std::to_string(i) + "\n";
    ASSERT_NO_FATAL_FAILURE(Arrancar(contactos));
    std::string antes = Leer_Fichero(Conf());
    ASSERT_GT(antes.size(), 6000u);
    Peer_Final();
    Comprobar_Final();

    // The file may grow to 2 KB from now on: the save stops a third of the way in.
    ASSERT_LT(Salida().size(), 1500u);
    Ejecutar("prlimit --pid " + std::to_string(parlox->Pid()) + " --fsize=2048");
    parlox->Teclas("ctrl+q");
    EXPECT_EQ(0, parlox->Esperar_Salida()) << "the failed write killed the program";
    EXPECT_NE(Salida().find("Fallo guardando configuracion\n"), std::string::npos) << Salida();
    EXPECT_TRUE(Leer_Fichero(Conf()) == antes) << "the previous file was changed";
    // No half-written temporary file is left beside it (the history keeps its own directory).
    std::string ficheros = Ejecutar("ls -A -I .local '" + home.Ruta() + "'");
    EXPECT_EQ(".parlox.conf", ficheros);
}

}  // namespace
