// Socket layer over real loopback sockets: address texts, the connect check, sends that are whole or
// fail in bounded time, receives with a time-out, the readiness wait with high handles, and binding
// with reuse-address.
#include "capa_sockets.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "entorno.hpp"
#include "peer_guionizado.hpp"

namespace {

using Reloj = std::chrono::steady_clock;

double Segundos_Desde(Reloj::time_point inicio)
{
    return std::chrono::duration<double>(Reloj::now() - inicio).count();
}

const std::uint32_t LOOPBACK = 0x7F000001;

// A connection from the layer's side (blocking connect) to the scripted peer listening on a free
// port. The layer's handle, or SOCKET_INVALIDO.
int Conectar_Con(Peer_Guionizado &peer)
{
    if (!peer.Escuchar(0))
        return SOCKET_INVALIDO;
    int sock = Socket_Crear();
    Direccion_IPv4 dir = {LOOPBACK, (std::uint16_t)peer.Puerto_Escucha()};
    if (sock == SOCKET_INVALIDO || Socket_Conectar(sock, &dir) != 0 || !peer.Aceptar(2000)) {
        Socket_Cerrar(sock);
        return SOCKET_INVALIDO;
    }
    return sock;
}

int Puerto_Local(int sock)
{
    sockaddr_in sa;
    socklen_t largo = sizeof sa;
    getsockname(sock, (sockaddr *)&sa, &largo);
    return ntohs(sa.sin_port);
}

TEST(CapaSockets, TextoDeDireccionSoloIPv4Decimal)
{
    struct Caso {
        const char *texto;
        int valido;
        std::uint32_t ip;
    } casos[] = {
        {"127.0.0.1", 1, LOOPBACK},
        {"192.168.1.20", 1, 0xC0A80114},
        {"0.0.0.0", 1, 0},
        {"255.255.255.255", 1, 0xFFFFFFFF},
        {"", 0, 0},                  // empty
        {"localhost", 0, 0},         // a name, never looked up
        {"1.2.3", 0, 0},             // three parts
        {"1.2.3.4.5", 0, 0},         // five parts
        {"256.1.1.1", 0, 0},         // part out of range
        {" 1.2.3.4", 0, 0},          // leading blank
        {"1.2.3.4 ", 0, 0},          // trailing blank
        {"::1", 0, 0},               // IPv6
        {"0x7f.0.0.1", 0, 0},        // hexadecimal part
    };
    for (const Caso &c : casos) {
        Direccion_IPv4 dir = {0, 0};
        EXPECT_EQ(c.valido, Socket_Texto_A_Direccion(c.texto, 64000, &dir)) << "\"" << c.texto << "\"";
        if (!c.valido)
            continue;
        EXPECT_EQ(c.ip, dir.ip) << c.texto;
        EXPECT_EQ(64000, dir.puerto) << c.texto;
        char texto[100];
        Socket_Direccion_A_Texto(&dir, texto, sizeof texto);
        EXPECT_STREQ(c.texto, texto);
    }

    Direccion_IPv4 dir = {LOOPBACK, 1};
    char corto[8];
    Socket_Direccion_A_Texto(&dir, corto, sizeof corto);
    EXPECT_STREQ("127.0.0", corto);
}

TEST(CapaSockets, SegundoConnectDiceSiLaConexionEstaHecha)
{
    Peer_Guionizado peer;
    ASSERT_TRUE(peer.Escuchar(0));
    // A port where nothing listens: one just freed.
    Peer_Guionizado libre;
    ASSERT_TRUE(libre.Escuchar(0));
    int puerto_cerrado = libre.Puerto_Escucha();
    libre.Cerrar_Escucha();

    struct Caso {
        const char *caso;
        int puerto;
        bool establecida;
    } casos[] = {
        {"alguien escucha", peer.Puerto_Escucha(), true},
        {"nadie escucha", puerto_cerrado, false},
    };
    for (const Caso &c : casos) {
        int sock = Socket_Crear();
        ASSERT_NE(SOCKET_INVALIDO, sock);
        Socket_No_Bloqueante(sock, 1);
        Direccion_IPv4 dir = {LOOPBACK, (std::uint16_t)c.puerto};
        Socket_Conectar(sock, &dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The second connect reports success, the third EISCONN: both must read as connected.
        for (int vez = 2; vez <= 3; vez++) {
            int r = Socket_Conectar(sock, &dir);
            EXPECT_EQ(c.establecida ? 0 : -1, r) << c.caso << ", connect " << vez;
            EXPECT_EQ(c.establecida, Socket_Ultimo_Error() == SOCKET_YA_CONECTADO) << c.caso << ", connect " << vez;
        }
        Socket_Cerrar(sock);
    }
}

TEST(CapaSockets, AceptarDaLaDireccionDelOtroExtremo)
{
    int escucha = Socket_Crear();
    Direccion_IPv4 dir = {LOOPBACK, 0};
    ASSERT_EQ(0, Socket_Enlazar(escucha, &dir));
    ASSERT_EQ(0, Socket_Escuchar(escucha, 10));

    Peer_Guionizado peer;
    ASSERT_TRUE(peer.Conectar(Puerto_Local(escucha)));
    Direccion_IPv4 remota = {0, 0};
    int sock = Socket_Aceptar(escucha, &remota);
    ASSERT_NE(SOCKET_INVALIDO, sock);
    EXPECT_EQ(LOOPBACK, remota.ip);
    EXPECT_EQ(Puerto_Local(peer.Socket()), remota.puerto);

    // Non-blocking, an empty queue is a failure at once rather than a wait.
    Socket_No_Bloqueante(escucha, 1);
    auto inicio = Reloj::now();
    EXPECT_EQ(SOCKET_INVALIDO, Socket_Aceptar(escucha, &remota));
    EXPECT_LT(Segundos_Desde(inicio), 3.0);
    Socket_Cerrar(sock);
    Socket_Cerrar(escucha);
}

TEST(CapaSockets, EnviarLlegaEnteroOFallaSinTardarNiMatar)
{
    Peer_Guionizado peer;
    int sock = Conectar_Con(peer);
    ASSERT_NE(SOCKET_INVALIDO, sock);

    // A big text read on the other end arrives whole.
    std::string grande(300000, 'x');
    for (size_t i = 0; i < grande.size(); i++)
        grande[i] = (char)('a' + i % 26);
    peer.Guion([&](Peer_Guionizado &p) { EXPECT_EQ(grande, p.Recibir_Todo(grande.size(), 5000)); });
    EXPECT_EQ((int)grande.size(), Socket_Enviar(sock, grande.data(), grande.size()));
    peer.Terminar();

    // A peer that stops reading: the buffers fill, and the send gives up instead of waiting.
    std::string enorme(64 << 20, 'y');
    auto inicio = Reloj::now();
    EXPECT_EQ(-1, Socket_Enviar(sock, enorme.data(), enorme.size()));
    EXPECT_EQ(SOCKET_TIEMPO_AGOTADO, Socket_Ultimo_Error());
    EXPECT_LT(Segundos_Desde(inicio), 5.0);

    // A peer that is gone: the send fails and the process lives on. The toolkit's start-up ignores
    // SIGPIPE, so the default goes back first.
    Sin_Ignorar_SIGPIPE senhal;
    peer.Cortar();
    int resultado = 0;
    for (int i = 0; i < 50 && resultado >= 0; i++)
        resultado = Socket_Enviar(sock, "hola", 4);
    EXPECT_EQ(-1, resultado);
    // The reset is reported once; the next send is the one that would raise the signal.
    EXPECT_EQ(-1, Socket_Enviar(sock, "hola", 4));
    Socket_Cerrar(sock);
}

TEST(CapaSockets, RecibirUnaVezConEsperaAcotada)
{
    enum Accion { NADA, ENVIAR_YA, ENVIAR_TARDE, CERRAR };
    struct Caso {
        const char *caso;
        Accion accion;
        int espera_ms;
        size_t max;
        int esperado;  // result of the receive
        const char *datos;
        const char *resto;  // what the next receive takes
    } casos[] = {
        {"hay datos, sin espera", ENVIAR_YA, 0, 100, 4, "hola", ""},
        {"mas datos que el maximo", ENVIAR_YA, 0, 2, 2, "ho", "la"},
        {"llegan durante la espera", ENVIAR_TARDE, 3000, 100, 4, "hola", ""},
        {"nada, sin espera", NADA, 0, 100, -1, "", ""},
        {"nada en toda la espera", NADA, 300, 100, -1, "", ""},
        {"el otro cerro", CERRAR, 1000, 100, 0, "", ""},
    };
    for (const Caso &c : casos) {
        Peer_Guionizado peer;
        int sock = Conectar_Con(peer);
        ASSERT_NE(SOCKET_INVALIDO, sock) << c.caso;
        if (c.accion == ENVIAR_YA) {
            ASSERT_TRUE(peer.Enviar("hola"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (c.accion == CERRAR) {
            peer.Cerrar();
        } else if (c.accion == ENVIAR_TARDE) {
            peer.Guion([](Peer_Guionizado &p) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                p.Enviar("hola");
            });
        }
        char area[100] = {};
        auto inicio = Reloj::now();
        int r = Socket_Recibir(sock, area, c.max, c.espera_ms);
        EXPECT_LT(Segundos_Desde(inicio), 3.0) << c.caso;
        EXPECT_EQ(c.esperado, r) << c.caso;
        if (r > 0) {
            EXPECT_EQ(std::string(c.datos), std::string(area, r)) << c.caso;
        }
        if (c.accion == NADA && c.espera_ms > 0) {
            EXPECT_EQ(SOCKET_TIEMPO_AGOTADO, Socket_Ultimo_Error()) << c.caso;
        }
        if (*c.resto) {
            r = Socket_Recibir(sock, area, sizeof area, 0);
            EXPECT_EQ(std::string(c.resto), std::string(area, r > 0 ? r : 0)) << c.caso;
        }
        peer.Terminar();
        Socket_Cerrar(sock);
    }
}

TEST(CapaSockets, EsperaDeLecturaConManejadoresAltos)
{
    // Nothing to watch: no wait at all, whatever the time-out.
    auto inicio = Reloj::now();
    EXPECT_EQ(0, Socket_Esperar_Lectura(NULL, NULL, 0, 5000));
    EXPECT_LT(Segundos_Desde(inicio), 2.0);

    rlimit limite;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limite));
    if (limite.rlim_cur < 2000) {
        limite.rlim_cur = limite.rlim_max < 2000 ? limite.rlim_max : 2000;
        setrlimit(RLIMIT_NOFILE, &limite);
    }
    ASSERT_GE(limite.rlim_cur, (rlim_t)2000) << "RLIMIT_NOFILE no llega a 2000 descriptores";

    // Three connections moved to handles select() could never take.
    Peer_Guionizado peers[3];
    int altos[3] = {1500, 1600, 1700};
    for (int i = 0; i < 3; i++) {
        int sock = Conectar_Con(peers[i]);
        ASSERT_NE(SOCKET_INVALIDO, sock);
        ASSERT_EQ(altos[i], dup2(sock, altos[i]));
        Socket_Cerrar(sock);
    }
    int listos[3] = {-1, -1, -1};
    EXPECT_EQ(0, Socket_Esperar_Lectura(altos, listos, 3, 50));
    EXPECT_EQ(0, listos[0] + listos[1] + listos[2]);

    ASSERT_TRUE(peers[1].Enviar("hola"));
    peers[2].Cerrar();  // a closed connection reads as ready too
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2, Socket_Esperar_Lectura(altos, listos, 3, 5));
    EXPECT_EQ(0, listos[0]);
    EXPECT_EQ(1, listos[1]);
    EXPECT_EQ(1, listos[2]);
    char area[10];
    EXPECT_EQ(4, Socket_Recibir(altos[1], area, sizeof area, 0));
    EXPECT_EQ(0, Socket_Recibir(altos[2], area, sizeof area, 0));
    for (int sock : altos)
        Socket_Cerrar(sock);
}

TEST(CapaSockets, EnlazarPasaTimeWaitPeroNoUnaEscuchaViva)
{
    int escucha = Socket_Crear();
    Direccion_IPv4 dir = {IP_CUALQUIERA, 0};
    ASSERT_EQ(0, Socket_Enlazar(escucha, &dir));
    ASSERT_EQ(0, Socket_Escuchar(escucha, 10));
    dir.puerto = (std::uint16_t)Puerto_Local(escucha);

    int segunda = Socket_Crear();
    EXPECT_EQ(-1, Socket_Enlazar(segunda, &dir)) << "a second live listener on the same port";
    Socket_Cerrar(segunda);

    // A connection closed from the listening side first leaves TIME_WAIT on the port.
    Peer_Guionizado peer;
    ASSERT_TRUE(peer.Conectar(dir.puerto));
    Direccion_IPv4 remota;
    int aceptada = Socket_Aceptar(escucha, &remota);
    ASSERT_NE(SOCKET_INVALIDO, aceptada);
    Socket_Cerrar(aceptada);
    ASSERT_TRUE(peer.Esperar_Cierre(2000));
    peer.Cerrar();
    Socket_Cerrar(escucha);

    // Without reuse-address the port is refused now; that is what the layer's bind gets past.
    int sin_reuso = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(dir.puerto);
    EXPECT_NE(0, bind(sin_reuso, (sockaddr *)&sa, sizeof sa)) << "TIME_WAIT no se formo; la prueba no vale";
    close(sin_reuso);

    int nueva = Socket_Crear();
    EXPECT_EQ(0, Socket_Enlazar(nueva, &dir));
    EXPECT_EQ(0, Socket_Escuchar(nueva, 10));
    Socket_Cerrar(nueva);
}

TEST(CapaSockets, NombreDelEquipoEnteroOVacio)
{
    // The longest name a machine may have (HOST_NAME_MAX) comes whole; none at all gives 0.
    struct Caso {
        std::string equipo;
        int resultado;
    } casos[] = {{"equipo-de-pruebas", 1}, {std::string(64, 'h'), 1}, {"", 0}};
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.equipo);
        Nombre_Equipo_Temporal equipo(c.equipo);
        ASSERT_TRUE(equipo.Cambiado()) << "sethostname: la prueba corre en su propio espacio UTS (aislado.sh)";
        char nombre[256];
        memset(nombre, 'z', sizeof nombre);
        EXPECT_EQ(c.resultado, Socket_Nombre_Equipo(nombre, sizeof nombre));
        EXPECT_STREQ(c.equipo.c_str(), nombre);
    }
}

}  // namespace
