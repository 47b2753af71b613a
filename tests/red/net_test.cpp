// Peer network over real loopback sockets, a scripted peer playing the other copy: the peer table,
// both ends of the key exchange and nick swap, the receive poll and the send to all, the full table,
// the taken port and handles above 1023.
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "enlace.hpp"
#include "establecimiento.hpp"
#include "enmarcado.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"
#include "registro.hpp"
#include "transporte.hpp"
#include "util.hpp"
#include "sondeo.hpp"

namespace {

using Reloj = std::chrono::steady_clock;

double Segundos_Desde(Reloj::time_point inicio)
{
    return std::chrono::duration<double>(Reloj::now() - inicio).count();
}

Tabla_Peers *Tabla() { return Get_Lista(); }

void Vaciar_Tabla()
{
    Cancelar_Pendientes();
    while (Tabla()->num_peers > 0)
        Eliminar_Peer_index(Tabla()->num_peers - 1);
}

bool Cerrado(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

bool Contiene(const std::string &texto, const std::string &trozo) { return texto.find(trozo) != std::string::npos; }

std::string Conversacion() { return Texto_De_Vista(Widget_Principal("Texto_conversacion")); }
std::string Avisos() { return Texto_Con_Etiqueta(Widget_Principal("Texto_conversacion"), "Color2"); }

std::string Nick_En_Uso()
{
    char nombre[TAM_NOMBRE_USUARIO];
    Get_Nombre(nombre);
    return nombre;
}

// Runs the receive poll directly, without the main loop (so no tick empties the records), until
// `hasta` holds or `ms_max` pass.
bool Sondear(const std::function<bool()> &hasta, int ms_max = 5000)
{
    auto fin = Reloj::now() + std::chrono::milliseconds(ms_max);
    for (;;) {
        Recivir_Todos();
        if (hasta())
            return true;
        if (Reloj::now() >= fin)
            return false;
        g_usleep(1000);
    }
}

// The contact book's "Conectar", its answer waited for here by running the receive poll (which
// takes the set-up's steps) without the main loop. -1 when no answer came within `ms_max`.
int Conectar_Como_Agenda(const char *ip, const char *nombre, int ms_max = 20000)
{
    static int resultado;
    resultado = -1;
    if (!Anhadir_Peer(ip, nombre, [](const char *, const char *, int r) { resultado = r; }))
        return 0;
    Sondear([] { return resultado != -1; }, ms_max);
    return resultado;
}

// The peer table alone: records filled by hand, sockets from socket pairs.
class Tabla_Fija : public ::testing::Test {
protected:
    void SetUp() override
    {
        Vaciar_Tabla();
        end_Refrescar_Lista();
        end_Conversacion_update();
    }
    void TearDown() override { Vaciar_Tabla(); }
};

// The program's window up and listening on port 64000, short time-outs, nick "local".
class Red : public Tabla_Fija {
protected:
    void SetUp() override
    {
        Ventana_Principal_Prueba();
        Tabla_Fija::SetUp();
        ASSERT_TRUE(is_Escuchando()) << "Esta copia no pudo escuchar en el puerto " << PUERTO_ESCUCHA
                                     << " de su propio espacio de red";
        Configuracion *config = Get_Config();
        config->timeout_in = 50;
        config->timeout_out = 100;
        config->usar_hostname = 1;
        Copiar_Texto(config->llave, sizeof config->llave, LLAVE_HANDSHAKE);
        config->cifrado = 0;
        // Every scripted copy is at 127.0.0.1: what one test's TLS copy taught is not the next one's.
        Olvidar_Direcciones_Cifradas();
        Set_Nombre("local");
        // Every peer here comes from 127.0.0.1: each test's wrong keys are told of afresh.
        Registro_Olvidar_Direcciones();
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "",
                                 -1);
    }
    void TearDown() override
    {
        // Connections a failed test left in the listen queue: their peers are gone, so each key read
        // fails at once.
        Vaciar_Tabla();
        Get_Config()->timeout_in = 0;
        for (int i = 0; i < 3; i++)
            Recivir_Todos();
        Tabla_Fija::TearDown();
    }

    // A whole inbound set-up with key and nick from `peer`, the program polling.
    Saludo Conectar_Entrante(Peer_Guionizado &peer, const std::string &nick)
    {
        Saludo saludo;
        peer.Guion([&](Peer_Guionizado &p) { saludo = p.Saludo_Entrante(LLAVE_HANDSHAKE, nick); });
        Sondear([&] { return peer.Terminado(); }, 8000);
        peer.Terminar();
        return saludo;
    }
};

// The program's own listener closed so that `otro` can play the accepting copy on port 64000; the
// listener comes back at the end.
class Red_Saliente : public Red {
protected:
    void SetUp() override
    {
        Red::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(1, finaliza_Socket());
    }
    void TearDown() override
    {
        otro.Terminar();
        otro.Cerrar();
        otro.Cerrar_Escucha();
        Vaciar_Tabla();
        if (!is_Escuchando()) {
            EXPECT_EQ(1, Inicia_Socket()) << "no se pudo volver a escuchar en " << PUERTO_ESCUCHA;
        }
        Red::TearDown();
    }
    void Escuchar_Otro() { ASSERT_TRUE(otro.Escuchar()) << "el peer de prueba no puede escuchar en " << PUERTO_ESCUCHA; }
    // The contact book's "Conectar" to `otro`, its script run to the end; what the program printed
    // meanwhile goes to `impreso`, read outside the capture so failures still show.
    int Conectar_Al_Otro(std::string *impreso)
    {
        Captura_Salida salida;
        int resultado = Conectar_Como_Agenda("127.0.0.1", "remoto");
        otro.Terminar();
        *impreso = salida.Texto();
        return resultado;
    }

    Peer_Guionizado otro;
};

// ---- Peer table ----

TEST_F(Tabla_Fija, EliminarMueveLosRegistrosEnterosYCierraSoloElQuitado)
{
    struct Registro {
        const char *etiqueta;
        const char *ip;
        const char *nombre;
    };
    const Registro ana = {"ana", "10.0.0.1", "ana"}, bea = {"bea", "10.0.0.2", "bea"}, carlos = {"carlos", "10.0.0.3", "carlos"};
    const Registro pepe1 = {"pepe1", "10.0.0.9", "pepe"}, pepe2 = {"pepe2", "10.0.0.9", "pepe"};
    struct Caso {
        const char *caso;
        std::vector<Registro> antes;
        int indice;  // -1: by address and nick
        const char *ip;
        const char *nombre;
        std::vector<const char *> quedan;
    } casos[] = {
        {"quitar el 0 de 3", {ana, bea, carlos}, 0, NULL, NULL, {"bea", "carlos"}},
        {"quitar el ultimo", {ana, bea, carlos}, 2, NULL, NULL, {"ana", "bea"}},
        {"quitar el unico", {ana}, 0, NULL, NULL, {}},
        {"mismo peer dos veces: se va el ultimo", {pepe1, bea, pepe2}, -1, "10.0.0.9", "pepe", {"pepe1", "bea"}},
        {"nick que no coincide", {ana, bea}, -1, "10.0.0.1", "bea", {"ana", "bea"}},
        {"nick con otras mayusculas", {ana, bea}, -1, "10.0.0.1", "ANA", {"ana", "bea"}},
        {"tabla vacia", {}, -1, "10.0.0.1", "ana", {}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        end_Refrescar_Lista();
        std::vector<int> otros_extremos;
        std::vector<std::string> etiquetas;
        std::vector<int> sockets;
        for (const Registro &r : c.antes) {
            int par[2];
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, par));
            Peer *peer = &Tabla()->peers[Tabla()->num_peers++];
            g_strlcpy(peer->nombre, r.nombre, sizeof peer->nombre);
            g_strlcpy(peer->ip, r.ip, sizeof peer->ip);
            g_snprintf(peer->mensaje, sizeof peer->mensaje, "texto de %s", r.etiqueta);
            peer->socket = par[0];
            sockets.push_back(par[0]);
            etiquetas.push_back(r.etiqueta);
            otros_extremos.push_back(par[1]);
        }

        if (c.indice >= 0)
            Eliminar_Peer_index(c.indice);
        else
            Eliminar_Peer(c.ip, c.nombre);

        ASSERT_EQ((int)c.quedan.size(), Tabla()->num_peers);
        for (size_t i = 0; i < c.quedan.size(); i++)
            EXPECT_EQ(std::string("texto de ") + c.quedan[i], Tabla()->peers[i].mensaje) << "registro " << i;
        // Each remaining record still has its own socket; only the removed one is closed.
        for (size_t k = 0; k < etiquetas.size(); k++) {
            int en = -1;
            for (int i = 0; i < Tabla()->num_peers; i++)
                if (std::string("texto de ") + etiquetas[k] == Tabla()->peers[i].mensaje)
                    en = i;
            if (en >= 0) {
                EXPECT_EQ(sockets[k], Tabla()->peers[en].socket) << etiquetas[k];
                EXPECT_FALSE(Cerrado(sockets[k])) << etiquetas[k];
            } else {
                EXPECT_TRUE(Cerrado(sockets[k])) << etiquetas[k];
            }
        }
        EXPECT_EQ(c.quedan.size() != c.antes.size(), is_Refrescar_Lista() == 1);

        Vaciar_Tabla();
        for (int fd : otros_extremos)
            close(fd);
    }
}

// ---- Key exchange and nick swap, accepting end ----

TEST_F(Red, EntranteLlaveYNick)
{
    const std::string nick_largo = [] {
        std::string s;
        for (int i = 0; i < 60; i++)
            s += "ñ";  // 120 bytes, two per character
        return s;
    }();
    struct Caso {
        const char *caso;
        const char *llave_propia;  // the program's configured key
        int timeout_in;
        int retraso_ms;       // before the peer sends its first bytes
        std::string enviado;  // first bytes; "" sends nothing
        std::string nick;     // sent after the echo; "" when the first bytes carried it
        const char *impreso;  // the line the program prints; "" for none
        bool conectado;
        std::string nick_registrado;
    } casos[] = {
        {"llave correcta", LLAVE_HANDSHAKE, 50, 0, "Parlox_1.0.1", "remoto", "Conexion con remoto establecida\n", true, "remoto"},
        {"un caracter distinto", LLAVE_HANDSHAKE, 50, 0, "Parlox_1.0.2", "", "Llave incorrecta, cont Pa**********\n", false, ""},
        {"llave parcial", LLAVE_HANDSHAKE, 50, 0, "Parlox", "", "Llave incorrecta, long 6\n", false, ""},
        {"sin llave", LLAVE_HANDSHAKE, 50, 0, "", "", "", false, ""},
        {"timeout_in 0, llave tardia", LLAVE_HANDSHAKE, 0, 400, "Parlox_1.0.1", "", "", false, ""},
        {"timeout_in largo, llave tardia", LLAVE_HANDSHAKE, 1500, 400, "Parlox_1.0.1", "remoto", "Conexion con remoto establecida\n", true, "remoto"},
        {"bytes de mas tras la llave son el nick", LLAVE_HANDSHAKE, 50, 0, "Parlox_1.0.1remoto", "", "Conexion con remoto establecida\n", true, "remoto"},
        {"llave de la configuracion", "OtraLlave_99", 50, 0, "OtraLlave_99", "remoto", "Conexion con remoto establecida\n", true, "remoto"},
        {"llave de fabrica con otra configurada", "OtraLlave_99", 50, 0, "Parlox_1.0.1", "", "Llave incorrecta, cont Pa**********\n", false, ""},
        {"nick largo cortado en caracter entero", LLAVE_HANDSHAKE, 50, 0, "Parlox_1.0.1", nick_largo, "", true, nick_largo.substr(0, 98)},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        Registro_Olvidar_Direcciones();
        Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, c.llave_propia);
        Get_Config()->timeout_in = c.timeout_in;
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "", -1);
        end_Refrescar_Lista();
        // A slot left dirty by an earlier peer: the new record must start empty.
        g_strlcpy(Tabla()->peers[0].mensaje, "resto de otro peer", sizeof Tabla()->peers[0].mensaje);

        Peer_Guionizado peer;
        Recepcion eco{-1, ""}, nick_local{-1, ""};
        peer.Guion([&](Peer_Guionizado &p) {
            if (!p.Conectar())
                return;
            g_usleep(c.retraso_ms * 1000);
            if (!c.enviado.empty())
                p.Enviar(c.enviado);
            eco = p.Recibir(12, 4000);
            if (eco.resultado != 12)
                return;
            if (!c.nick.empty())
                p.Enviar(c.nick);
            nick_local = p.Recibir(255, 4000);
        });
        Captura_Salida salida;
        Sondear([&] { return peer.Terminado(); }, 10000);
        peer.Terminar();
        std::string impreso = salida.Texto();

        if (*c.impreso) {
            EXPECT_TRUE(Contiene(impreso, c.impreso)) << impreso;
        }
        if (!c.conectado) {
            EXPECT_EQ(0, eco.resultado) << "the program must close the connection";
            EXPECT_EQ(0, Tabla()->num_peers);
            EXPECT_EQ("", Conversacion());
            if (!*c.impreso) {
                EXPECT_EQ("", impreso);
            }
            continue;
        }
        EXPECT_EQ(std::string(c.llave_propia), eco.datos);
        EXPECT_EQ("local", nick_local.datos);
        EXPECT_FALSE(Contiene(impreso, "Fallo")) << impreso;
        ASSERT_EQ(1, Tabla()->num_peers);
        Peer *registro = &Tabla()->peers[0];
        EXPECT_EQ(c.nick_registrado, registro->nombre);
        EXPECT_STREQ("127.0.0.1", registro->ip);
        EXPECT_STREQ("", registro->mensaje);
        EXPECT_FALSE(Cerrado(registro->socket));
        EXPECT_EQ(1, is_Refrescar_Lista());
        EXPECT_TRUE(Contiene(impreso, "Conexion con " + c.nick_registrado + " establecida\n")) << impreso;
        EXPECT_EQ("Conectado con " + c.nick_registrado + ".La conexion con " + c.nick_registrado + " no va cifrada",
                  Avisos());
        Vaciar_Tabla();
    }
}

TEST_F(Red, EntranteQueCallaTrasLaLlaveQuedaConSuDireccion)
{
    Get_Config()->timeout_in = 200;
    Peer_Guionizado peer;
    ASSERT_TRUE(peer.Conectar());
    ASSERT_TRUE(peer.Enviar(LLAVE_HANDSHAKE));

    Captura_Salida salida;
    auto inicio = Reloj::now();
    ASSERT_TRUE(Sondear([] { return Tabla()->num_peers == 1; }, 8000));
    // At most timeout_in plus the nick wait; the bound only shows that the wait ends.
    EXPECT_LT(Segundos_Desde(inicio), 5.0);
    std::string impreso = salida.Texto();
    EXPECT_TRUE(Contiene(impreso, "Fallo al recivir nombre\nConexion con 127.0.0.1 establecida\n")) << impreso;
    EXPECT_STREQ("127.0.0.1", Tabla()->peers[0].nombre);
    EXPECT_EQ("Conectado con 127.0.0.1.La conexion con 127.0.0.1 no va cifrada", Avisos());
    EXPECT_EQ("Parlox_1.0.1local", peer.Recibir_Todo(17, 2000));

    // The program goes on: the peer's later text is received as usual.
    ASSERT_TRUE(peer.Enviar("hola"));
    EXPECT_TRUE(Sondear([] { return std::string(Tabla()->peers[0].mensaje) == "hola"; }));
}

TEST_F(Red, EntranteHablaYSeVaPorElTick)
{
    Peer_Guionizado peer;
    Saludo saludo;
    peer.Guion([&](Peer_Guionizado &p) {
        saludo = p.Saludo_Entrante(LLAVE_HANDSHAKE, "remoto");
        p.Enviar("hola a todos");
    });
    Captura_Salida salida;
    EXPECT_TRUE(Esperar([] { return Contiene(Texto_De_Vista(Widget_Principal("Texto_conversacion")), "<remoto>: hola a todos"); }, 8000))
        << Conversacion();
    peer.Terminar();
    EXPECT_EQ("local", saludo.nick.datos);
    EXPECT_TRUE(Contiene(Conversacion(), "Conectado con remoto.\n"));

    peer.Cerrar();
    EXPECT_TRUE(Esperar([] { return Tabla()->num_peers == 0; }, 5000));
    EXPECT_EQ("Conectado con remoto.La conexion con remoto no va cifradaPerdida conexion con remoto.", Avisos());
    EXPECT_TRUE(Contiene(salida.Texto(), "Fallo o cierre de conexion de remoto\n")) << salida.Texto();
}

// ---- A copy that begins with TLS, accepting end ----

// The pre-shared key another copy holding `llave` uses, derived here once per key: a peer that
// derives it on its own thread after connecting would keep the program waiting for its first byte.
std::string Psk(const std::string &llave)
{
    static std::mutex cerrojo;
    static std::map<std::string, std::string> hechas;
    std::lock_guard<std::mutex> cerrado(cerrojo);
    auto hecha = hechas.find(llave);
    if (hecha != hechas.end())
        return hecha->second;
    unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1];
    EXPECT_EQ(1, Derivar_Llave(llave.data(), llave.size(), clave, huella)) << llave;
    return hechas[llave] = std::string((const char *)clave, sizeof clave);
}

// The scripted peer's connection under TLS with the group key `llave`, as another copy would run
// it: the handshake stepped to its end, waiting on the socket, on the peer's thread. The transport
// owns a copy of the socket, so each side closes its own. NULL when the handshake did not end well;
// `paso` says how it ended.
// With `enmarcado` it offers the framed protocol, as this build does.
Transporte *Cifrar(Peer_Guionizado &p, Papel_Transporte papel, const std::string &llave, Paso_Negociacion *paso,
                   bool enmarcado = false)
{
    // Else a copy that speaks unframed text inside TLS, as the builds before the framed protocol do.
    Transporte_Ofrecer_Enmarcado(enmarcado ? 1 : 0);
    Transporte *t = Transporte_Cifrado(dup(p.Socket()), papel, (const unsigned char *)Psk(llave).data());
    if (t == NULL) {
        *paso = NEGOCIACION_FALLIDA;
        return NULL;
    }
    std::int64_t limite = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
    int sock = Transporte_Socket(t), listo;
    for (;;) {
        *paso = Transporte_Negociar(t, limite);
        if (*paso == NEGOCIACION_QUIERE_ESCRIBIR)
            Socket_Esperar_Escritura(&sock, &listo, 1, 20);
        else if (*paso == NEGOCIACION_QUIERE_LEER)
            Socket_Esperar_Lectura(&sock, &listo, 1, 20);
        else
            break;
    }
    if (*paso == NEGOCIACION_HECHA)
        return t;
    Transporte_Cerrar(t);
    return NULL;
}

std::string Recibir_Cifrado(Transporte *t, int ms)
{
    char area[MAX_RECEPCION];
    int n = Transporte_Recibir(t, area, sizeof area, ms);
    return n > 0 ? std::string(area, (size_t)n) : "";
}

TEST_F(Red, EntranteCifradoLlaveNickYTextosDentroDeTls)
{
    Get_Config()->timeout_in = 1000;
    Paso_Negociacion paso = NEGOCIACION_FALLIDA;
    std::string eco, nick_local, recibido;
    Psk(LLAVE_HANDSHAKE);
    Peer_Guionizado peer;
    peer.Guion([&](Peer_Guionizado &p) {
        if (!p.Conectar())
            return;
        Transporte *t = Cifrar(p, TRANSPORTE_CONECTA, LLAVE_HANDSHAKE, &paso);
        if (t == NULL)
            return;
        // The plain protocol, unchanged, inside the tunnel.
        Transporte_Enviar(t, LLAVE_HANDSHAKE, LONG_LLAVE, 1000);
        eco = Recibir_Cifrado(t, 4000);
        Transporte_Enviar(t, "remoto", 6, 1000);
        nick_local = Recibir_Cifrado(t, 4000);
        recibido = Recibir_Cifrado(t, 8000);
        Transporte_Enviar(t, "desde el tunel", 14, 1000);
        // One record longer than a receive: what TLS holds after the first receive is read on
        // later ticks, though the socket has nothing more to say.
        Recibir_Cifrado(t, 8000);
        const std::string largo(3000, 'x');
        Transporte_Enviar(t, largo.data(), largo.size(), 1000);
        Recibir_Cifrado(t, 8000);  // until the program closes
        Transporte_Cerrar(t);
    });
    Captura_Salida salida;
    ASSERT_TRUE(Sondear([] { return Tabla()->num_peers == 1; }, 10000)) << salida.Texto();
    EXPECT_EQ(NEGOCIACION_HECHA, paso);
    EXPECT_EQ(LLAVE_HANDSHAKE, eco);
    EXPECT_EQ("local", nick_local);
    Peer *registro = &Tabla()->peers[0];
    EXPECT_STREQ("remoto", registro->nombre);
    EXPECT_EQ(1, Peer_Cifrado(registro));
    EXPECT_EQ("Conectado con remoto.", Avisos()) << "a link inside TLS is not marked";
    EXPECT_TRUE(Contiene(salida.Texto(), "Conexion con remoto establecida\n")) << salida.Texto();

    Enviar_Todos("hola cifrado");
    EXPECT_TRUE(Sondear([&] { return std::string(Tabla()->peers[0].mensaje) == "desde el tunel"; }, 8000))
        << Tabla()->peers[0].mensaje;
    Tabla()->peers[0].mensaje[0] = '\0';
    Enviar_Todos("sigue");
    size_t llegado = 0;
    Sondear(
        [&] {
            llegado += strlen(Tabla()->peers[0].mensaje);
            Tabla()->peers[0].mensaje[0] = '\0';
            return llegado >= 3000;
        },
        3000);
    EXPECT_EQ(3000u, llegado) << "bytes left inside TLS were not read";
    Vaciar_Tabla();
    peer.Terminar();
    EXPECT_EQ("hola cifrado", recibido);
}

// A copy whose records reach the program in two parts, 100 ms apart, as a slow or fragmenting path
// delivers them: the handshake, the key and the nick are each read whole once all of them is in,
// and the nick is never taken for missing.
TEST_F(Red, EntranteCifradoEnTrozosLeeElNickEntero)
{
    Get_Config()->timeout_in = 2000;
    std::string eco;
    Paso_Negociacion paso = NEGOCIACION_FALLIDA;
    Peer_Guionizado peer;
    peer.Guion([&](Peer_Guionizado &p) {
        if (!p.Conectar())
            return;
        // TLS runs on one end of a socket pair; what it writes goes on to the program in two halves.
        int par[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, par) != 0)
            return;
        std::atomic<bool> fin{false};
        std::thread reenvio([&] {
            char area[8192];
            while (!fin) {
                pollfd pfd[2] = {{par[1], POLLIN, 0}, {p.Socket(), POLLIN, 0}};
                if (poll(pfd, 2, 20) <= 0)
                    continue;
                if (pfd[0].revents & POLLIN) {
                    ssize_t n = recv(par[1], area, sizeof area, 0);
                    if (n <= 0)
                        break;
                    send(p.Socket(), area, (size_t)n / 2, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    send(p.Socket(), area + n / 2, (size_t)(n - n / 2), MSG_NOSIGNAL);
                }
                if (pfd[1].revents & POLLIN) {
                    ssize_t n = recv(p.Socket(), area, sizeof area, 0);
                    if (n <= 0)
                        break;
                    send(par[1], area, (size_t)n, MSG_NOSIGNAL);
                }
            }
        });
        Transporte_Ofrecer_Enmarcado(0);  // unframed text inside TLS, as an older copy speaks
        Transporte *t = Transporte_Cifrado(par[0], TRANSPORTE_CONECTA, (const unsigned char *)Psk(LLAVE_HANDSHAKE).data());
        Transporte_Ofrecer_Enmarcado(1);
        std::int64_t limite = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
        while (t != NULL && ((paso = Transporte_Negociar(t, limite)) == NEGOCIACION_QUIERE_LEER ||
                             paso == NEGOCIACION_QUIERE_ESCRIBIR))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (paso == NEGOCIACION_HECHA) {
            Transporte_Enviar(t, LLAVE_HANDSHAKE, LONG_LLAVE, 1000);
            eco = Recibir_Cifrado(t, 4000);
            Transporte_Enviar(t, "troceado", 8, 1000);
            Recibir_Cifrado(t, 4000);
        }
        fin = true;
        reenvio.join();
        if (t != NULL)
            Transporte_Cerrar(t);
        close(par[1]);
    });
    Captura_Salida salida;
    ASSERT_TRUE(Sondear([] { return Tabla()->num_peers == 1; }, 10000)) << salida.Texto();
    peer.Terminar();
    EXPECT_EQ(NEGOCIACION_HECHA, paso);
    EXPECT_EQ(LLAVE_HANDSHAKE, eco);
    EXPECT_STREQ("troceado", Tabla()->peers[0].nombre) << salida.Texto();
    EXPECT_FALSE(Contiene(salida.Texto(), "Fallo al recivir nombre")) << salida.Texto();
}

TEST_F(Red, EntranteCifradoConOtraLlaveNoEntra)
{
    Get_Config()->timeout_in = 1000;
    Paso_Negociacion paso = NEGOCIACION_HECHA;
    Psk("OtraLlave_99");
    Peer_Guionizado peer;
    peer.Guion([&](Peer_Guionizado &p) {
        if (p.Conectar())
            Cifrar(p, TRANSPORTE_CONECTA, "OtraLlave_99", &paso);
    });
    Captura_Salida salida;
    Sondear([&] { return peer.Terminado() && Num_Pendientes() == 0; }, 10000);
    peer.Terminar();
    EXPECT_EQ(NEGOCIACION_LLAVE_INCORRECTA, paso);
    EXPECT_EQ(0, Tabla()->num_peers);
    EXPECT_EQ(0, Num_Pendientes());
    EXPECT_TRUE(Contiene(salida.Texto(), "Llave incorrecta: la conexion con 127.0.0.1 no se pudo cifrar\n"))
        << salida.Texto();
    EXPECT_EQ("", Conversacion());
}

// A key whose slow derivation has not even started when a TLS copy with the same key calls, or is
// called: the set-up waits for the derivation within the handshake's limit and the link is made,
// inside TLS. `peer` plays the other copy: it connects, or accepts on a listener already up. Each
// test has a key of its own, so the program has derived none of them before.
void Cifrado_Con_La_Clave_Sin_Derivar(Peer_Guionizado &peer, bool saliente, const std::string &llave)
{
    Get_Config()->timeout_in = 1000;
    Psk(llave);  // the other copy's, before it connects
    Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, llave.c_str());
    ASSERT_FALSE(Derivacion_Lista(llave.c_str()));
    Paso_Negociacion paso = NEGOCIACION_FALLIDA;
    std::string eco, nick;
    peer.Guion([&](Peer_Guionizado &p) {
        if (!(saliente ? p.Aceptar_Tal_Cual(5000) : p.Conectar()))
            return;
        Transporte *t = Cifrar(p, saliente ? TRANSPORTE_ACEPTA : TRANSPORTE_CONECTA, llave, &paso);
        if (t == NULL)
            return;
        // The plain exchange inside the tunnel, from whichever end this copy plays.
        if (saliente) {
            eco = Recibir_Cifrado(t, 4000);
            Transporte_Enviar(t, llave.data(), llave.size(), 1000);
            nick = Recibir_Cifrado(t, 4000);
            Transporte_Enviar(t, "remoto", 6, 1000);
        } else {
            Transporte_Enviar(t, llave.data(), llave.size(), 1000);
            eco = Recibir_Cifrado(t, 4000);
            Transporte_Enviar(t, "remoto", 6, 1000);
            nick = Recibir_Cifrado(t, 4000);
        }
        Recibir_Cifrado(t, 8000);  // until the program closes
        Transporte_Cerrar(t);
    });
    std::string impreso;
    {
        Captura_Salida salida;
        if (saliente)
            EXPECT_EQ(1, Conectar_Como_Agenda("127.0.0.1", "remoto"));
        else
            Sondear([] { return Tabla()->num_peers == 1; }, 10000);
        impreso = salida.Texto();
    }
    EXPECT_EQ(NEGOCIACION_HECHA, paso) << impreso;
    EXPECT_EQ(llave, eco);
    EXPECT_EQ("local", nick);
    ASSERT_EQ(1, Tabla()->num_peers) << impreso;
    EXPECT_STREQ("remoto", Tabla()->peers[0].nombre);
    EXPECT_EQ(1, Peer_Cifrado(&Tabla()->peers[0]));
    EXPECT_TRUE(Derivacion_Lista(llave.c_str()));
    Vaciar_Tabla();
    peer.Terminar();
}

TEST_F(Red, EntranteCifradoConLaClaveAunSinDerivarEsperaYEntra)
{
    Peer_Guionizado peer;
    Cifrado_Con_La_Clave_Sin_Derivar(peer, false, "Sin_Derivar1");
}

TEST_F(Red_Saliente, SalienteCifradoConLaClaveAunSinDerivarEsperaYEntra)
{
    Escuchar_Otro();
    Cifrado_Con_La_Clave_Sin_Derivar(otro, true, "Sin_Derivar2");
}

// With "Solo conexiones cifradas" a copy that begins in plain is refused, and the line says so.
TEST_F(Red, EntrantePlanoRechazadoConSoloCifradas)
{
    Get_Config()->cifrado = 1;
    Peer_Guionizado peer;
    Recepcion eco{-1, ""};
    peer.Guion([&](Peer_Guionizado &p) {
        if (p.Conectar() && p.Enviar(LLAVE_HANDSHAKE))
            eco = p.Recibir(12, 4000);
    });
    std::string impreso;
    {
        Captura_Salida salida;
        Sondear([&] { return peer.Terminado() && Num_Pendientes() == 0; }, 8000);
        peer.Terminar();
        impreso = salida.Texto();
    }
    Get_Config()->cifrado = 0;
    EXPECT_EQ(0, eco.resultado) << "the program must close the connection";
    EXPECT_EQ(0, Tabla()->num_peers);
    EXPECT_TRUE(Contiene(impreso, "Conexion sin cifrar con 127.0.0.1 rechazada: solo se aceptan conexiones cifradas\n"))
        << impreso;
}

// The first bytes a connecting copy puts on the wire: its ClientHello.
std::string ClientHello()
{
    int par[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, par) != 0)
        return "";
    Transporte *t = Transporte_Cifrado(par[0], TRANSPORTE_CONECTA, (const unsigned char *)Psk(LLAVE_HANDSHAKE).data());
    Transporte_Negociar(t, g_get_monotonic_time() + G_USEC_PER_SEC);
    char area[4096];
    int n = Socket_Recibir(par[1], area, sizeof area, 2000);
    Transporte_Cerrar(t);
    close(par[1]);
    return n > 0 ? std::string(area, (size_t)n) : "";
}

// Peers that begin TLS and never finish it: each is dropped within the handshake's limit, with a
// line, and the receive poll never waits on them.
TEST_F(Red, EntranteCifradoHostilSeDescartaSinRetenerElSondeo)
{
    const std::string hola = ClientHello();
    ASSERT_GT(hola.size(), 100u);
    struct Caso {
        const char *caso;
        std::string enviado;
        bool cerrar;         // closes after sending; otherwise stays silent
        const char *impreso;  // "" for none
    } casos[] = {
        {"ClientHello a medias y silencio", hola.substr(0, 60), false, "Fallo negociando el cifrado con 127.0.0.1\n"},
        {"ClientHello entero y silencio", hola, false, "Fallo negociando el cifrado con 127.0.0.1\n"},
        {"registro basura", std::string("\x16\x03\x01\x00\x08" "basura!!", 13) + std::string(200, 'x'), false,
         "Fallo negociando el cifrado con 127.0.0.1\n"},
        {"ClientHello cortado y cierre", hola.substr(0, 60), true, ""},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        Peer_Guionizado peer;
        ASSERT_TRUE(peer.Conectar());
        ASSERT_TRUE(peer.Enviar(c.enviado));
        if (c.cerrar)
            peer.Cerrar();
        // What the program prints is read after the polls, so failures show outside the capture.
        std::string impreso;
        bool empezo, acabo;
        double sondeo_mas_largo = 0, segundos;
        {
            Captura_Salida salida;
            empezo = Sondear([] { return Num_Pendientes() > 0; }, 2000);
            // Every poll timed: none waits on the peer.
            auto inicio = Reloj::now();
            acabo = Sondear(
                [&] {
                    auto antes = Reloj::now();
                    Recivir_Todos();
                    sondeo_mas_largo = std::max(sondeo_mas_largo, Segundos_Desde(antes));
                    return Num_Pendientes() == 0;
                },
                ESPERA_ECO_MS + 4000);
            segundos = Segundos_Desde(inicio);
            impreso = salida.Texto();
        }
        EXPECT_TRUE(empezo) << "the connection was never taken";
        EXPECT_TRUE(acabo) << "still being set up after " << segundos << " s";
        EXPECT_LT(sondeo_mas_largo, 0.5);
        EXPECT_EQ(0, Tabla()->num_peers);
        if (*c.impreso) {
            EXPECT_TRUE(Contiene(impreso, c.impreso)) << impreso;
        } else {
            EXPECT_FALSE(Contiene(impreso, "Fallo")) << impreso;
        }
        if (!c.cerrar) {
            EXPECT_TRUE(peer.Esperar_Cierre(2000)) << "the program kept the connection";
        }
    }
}

// ---- Key exchange and nick swap, connecting end ----

TEST_F(Red_Saliente, SalienteEcoYNick)
{
    Escuchar_Otro();
    enum Respuesta { ECO, CERRAR, CALLAR };
    struct Caso {
        const char *caso;
        Respuesta respuesta;
        std::string eco;
        int resultado;
        const char *impreso;
    } casos[] = {
        {"eco correcto", ECO, "Parlox_1.0.1", 1, "Conexion con remoto establecida\n"},
        {"eco con un caracter distinto", ECO, "Parlox_1.0.2", 0, "Fallo del HandShake\n"},
        {"eco corto", ECO, "Parlox", 0, "Fallo del HandShake\n"},
        {"cierra antes del eco", CERRAR, "", 0, "Fallo del HandShake\n"},
        {"acepta y nunca contesta", CALLAR, "", 0, "Fallo del HandShake\n"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "", -1);
        end_Refrescar_Lista();
        Recepcion llave{-1, ""}, nick_local{-1, ""};
        bool cerrado = false;
        otro.Guion([&](Peer_Guionizado &p) {
            if (!p.Aceptar(3000))
                return;
            llave = p.Recibir(12, 3000);
            if (c.respuesta == CERRAR) {
                p.Cerrar();
                return;
            }
            if (c.respuesta == ECO)
                p.Enviar(c.eco);
            if (c.resultado == 1) {
                nick_local = p.Recibir(255, 3000);
                p.Enviar("remoto");
            } else {
                cerrado = p.Esperar_Cierre(9000);
            }
        });
        Captura_Salida salida;
        auto inicio = Reloj::now();
        int resultado = Conectar_Como_Agenda("127.0.0.1", "nombre en la agenda");
        double segundos = Segundos_Desde(inicio);
        otro.Terminar();
        std::string impreso = salida.Texto();

        EXPECT_EQ(c.resultado, resultado);
        EXPECT_LT(segundos, 10.0) << "the echo wait must end";
        EXPECT_EQ(LLAVE_HANDSHAKE, llave.datos);
        EXPECT_TRUE(Contiene(impreso, c.impreso)) << impreso;
        if (resultado == 0) {
            if (c.respuesta != CERRAR) {
                EXPECT_TRUE(cerrado) << "the program must close its socket";
            }
            EXPECT_EQ(0, Tabla()->num_peers);
            EXPECT_EQ("", Conversacion());
            EXPECT_FALSE(Contiene(impreso, "Fallo enviando KEY")) << impreso;
            continue;
        }
        EXPECT_EQ("local", nick_local.datos);
        EXPECT_FALSE(Contiene(impreso, "Fallo")) << impreso;
        ASSERT_EQ(1, Tabla()->num_peers);
        EXPECT_STREQ("remoto", Tabla()->peers[0].nombre);
        EXPECT_STREQ("127.0.0.1", Tabla()->peers[0].ip);
        EXPECT_STREQ("", Tabla()->peers[0].mensaje);
        EXPECT_EQ(1, is_Refrescar_Lista());
        EXPECT_EQ("Conectado con remoto.La conexion con remoto no va cifrada", Avisos());
        Vaciar_Tabla();
        otro.Cerrar();
    }
}

// Something in the middle that answers with another key (a relay, or a copy of another group):
// the handshake fails as a wrong key, the program says so and never falls back to plain with it.
TEST_F(Red_Saliente, SalienteContraOtraLlaveFallaSinPasarAPlano)
{
    Escuchar_Otro();
    Paso_Negociacion paso = NEGOCIACION_HECHA;
    bool segunda = false;
    otro.Guion([&](Peer_Guionizado &p) {
        if (!p.Aceptar_Tal_Cual(5000))
            return;
        Cifrar(p, TRANSPORTE_ACEPTA, "OtraLlave_99", &paso);
        p.Cerrar();
        segunda = p.Aceptar_Tal_Cual(2000);
    });
    std::string impreso;
    int resultado = Conectar_Al_Otro(&impreso);
    EXPECT_EQ(0, resultado);
    EXPECT_EQ(NEGOCIACION_LLAVE_INCORRECTA, paso);
    EXPECT_FALSE(segunda) << "called again in plain";
    EXPECT_EQ(0, Tabla()->num_peers);
    EXPECT_TRUE(Contiene(impreso, "Llave incorrecta: la conexion con 127.0.0.1 no se pudo cifrar\n")) << impreso;
}

// The group key never goes out in plain to whoever closes on the TLS greeting: a room call never
// calls again in plain, nor does the contact book with a key of one's own. Only the contact book
// with the built-in key, which every copy holds, calls a silent closer (a copy that speaks only
// plain reads the ClientHello as a wrong key and closes) again in plain, and not with "Solo
// conexiones cifradas" (it says why), nor when the closer said anything first (a busy copy's alert,
// junk) or the address spoke TLS before.
TEST_F(Red_Saliente, LaLlaveNuncaSaleEnClaroSalvoLaDeFabricaAMano)
{
    Escuchar_Otro();
    enum Llamada { SALA, AGENDA };
    enum Respuesta { CALLA_Y_CIERRA, BASURA_SIN_CIERRE, ALERTA_Y_CIERRE };
    const std::string propia = "S3cr3t-Gr0up";
    const std::string alerta("\x15\x03\x03\x00\x02\x02\x50", 7);
    struct Caso {
        const char *caso;
        Llamada llamada;
        std::string llave;
        int cifrado;
        Respuesta respuesta;
        bool antes_cifrado;  // the address finished a TLS handshake with the program before
        bool en_claro;       // a second call in plain is expected
        const char *impreso = "Fallo del HandShake\n";
    } casos[] = {
        {"la sala con la llave de fabrica", SALA, LLAVE_HANDSHAKE, 0, CALLA_Y_CIERRA, false, false},
        {"la sala con llave propia y el cifrado apagado", SALA, propia, 0, CALLA_Y_CIERRA, false, false},
        {"la agenda con llave propia", AGENDA, propia, 1, CALLA_Y_CIERRA, false, false,
         "Conexion sin cifrar con 127.0.0.1 rechazada: solo se aceptan conexiones cifradas\n"},
        {"la agenda con llave propia y el cifrado apagado", AGENDA, propia, 0, CALLA_Y_CIERRA, false, false},
        {"la agenda con la de fabrica: otra vez en claro", AGENDA, LLAVE_HANDSHAKE, 0, CALLA_Y_CIERRA, false, true,
         "Conexion con remoto establecida\n"},
        {"la agenda con la de fabrica y solo cifradas", AGENDA, LLAVE_HANDSHAKE, 1, CALLA_Y_CIERRA, false, false,
         "Conexion sin cifrar con 127.0.0.1 rechazada: solo se aceptan conexiones cifradas\n"},
        {"basura sin cierre", AGENDA, LLAVE_HANDSHAKE, 0, BASURA_SIN_CIERRE, false, false},
        {"una copia ocupada avisa antes de cerrar", AGENDA, LLAVE_HANDSHAKE, 0, ALERTA_Y_CIERRE, false, false},
        {"una direccion que ya hablo TLS", AGENDA, LLAVE_HANDSHAKE, 0, CALLA_Y_CIERRA, true, false},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        Olvidar_Direcciones_Cifradas();
        Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, c.llave.c_str());
        Get_Config()->cifrado = c.cifrado;
        if (c.antes_cifrado) {
            Paso_Negociacion paso = NEGOCIACION_FALLIDA;
            otro.Guion([&](Peer_Guionizado &p) {
                if (!p.Aceptar_Tal_Cual(5000))
                    return;
                Transporte *t = Cifrar(p, TRANSPORTE_ACEPTA, c.llave, &paso);
                if (t != NULL)
                    Transporte_Cerrar(t);
            });
            std::string impreso;
            Conectar_Al_Otro(&impreso);
            ASSERT_EQ(NEGOCIACION_HECHA, paso) << impreso;
        }
        int primero = -1;
        Recepcion segunda{-1, ""};
        otro.Guion([&](Peer_Guionizado &p) {
            if (!p.Aceptar_Tal_Cual(5000))
                return;
            Recepcion r = p.Recibir(1, 3000);
            primero = r.resultado == 1 ? (unsigned char)r.datos[0] : -1;
            if (c.respuesta == BASURA_SIN_CIERRE) {
                p.Enviar(std::string("\x17\x03\x03\x00\x05junk!", 10));
                if (p.Esperar_Cierre(8000))
                    p.Cerrar();
            } else {
                if (c.respuesta == ALERTA_Y_CIERRE)
                    p.Enviar(alerta);
                p.Cerrar();
            }
            if (!p.Aceptar_Tal_Cual(3000))
                return;
            segunda = p.Recibir(12, 3000);
            if (segunda.resultado == 12) {
                p.Enviar(segunda.datos);
                p.Recibir(255, 3000);
                p.Enviar("remoto");
            }
        });
        std::string impreso;
        if (c.llamada == SALA) {
            Captura_Salida salida;
            ASSERT_EQ(1, Conectar_Peer_Fondo("127.0.0.1"));
            Sondear([] { return Num_Pendientes() == 0; }, 12000);
            otro.Terminar();
            impreso = salida.Texto();
        } else {
            Conectar_Al_Otro(&impreso);
        }
        EXPECT_EQ(0x16, primero) << "the first call did not begin with TLS";
        EXPECT_TRUE(Contiene(impreso, c.impreso)) << impreso;
        if (c.en_claro) {
            EXPECT_EQ(c.llave, segunda.datos) << impreso;
            ASSERT_EQ(1, Tabla()->num_peers) << impreso;
            EXPECT_EQ(0, Peer_Cifrado(&Tabla()->peers[0]));
            EXPECT_EQ("Conectado con remoto.La conexion con remoto no va cifrada", Avisos());
        } else {
            EXPECT_EQ(-1, segunda.resultado) << "called again in plain, and sent: " << segunda.datos << "\n" << impreso;
            EXPECT_EQ(0, Tabla()->num_peers);
        }
        Vaciar_Tabla();
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "", -1);
    }
    Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, LLAVE_HANDSHAKE);
    Get_Config()->cifrado = 0;
}

TEST_F(Red_Saliente, SalienteSinDireccionValidaONadieEscuchando)
{
    const std::string larga(150, '1');
    struct Caso {
        std::string ip;
        int timeout_out;
    } casos[] = {
        {"localhost", 3000},  // a name, never looked up
        {"", 3000},
        {"1.2.3", 3000},
        {"300.1.1.1", 3000},
        {"127.0.0.1 ", 3000},
        {larga, 3000},
        {"127.0.0.1", 100},  // valid, but nothing listens on the port
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE("\"" + c.ip + "\"");
        Get_Config()->timeout_out = c.timeout_out;
        Captura_Salida salida;
        auto inicio = Reloj::now();
        EXPECT_EQ(0, Conectar_Como_Agenda(c.ip.c_str(), "alguien"));
        // An address that is not IPv4 text fails before the time-out sleep.
        EXPECT_LT(Segundos_Desde(inicio), 2.0);
        EXPECT_EQ("Fallo conectando con " + c.ip + "\n", salida.Texto());
        EXPECT_EQ(0, Tabla()->num_peers);
    }
}

// ---- Set-up driven by readiness ----

// Counts main-loop turns of a 10 ms timer while it lives: a loop held by a set-up counts none.
struct Contador_Bucle {
    int vueltas = 0;
    guint fuente;
    Contador_Bucle() { fuente = g_timeout_add(10, [](gpointer d) { ++*(int *)d; return (gboolean)TRUE; }, &vueltas); }
    ~Contador_Bucle() { g_source_remove(fuente); }
};

// Each end takes its step as soon as the bytes allow, whatever the time-out: a long time-out is an
// upper bound, never a wait. The scripted peer gives the program 3 s; the time-outs are 10 s.
TEST_F(Red, EntranteTomaLaLlaveEnCuantoLlega)
{
    Get_Config()->timeout_in = 10000;
    Peer_Guionizado peer;
    Saludo saludo;
    peer.Guion([&](Peer_Guionizado &p) { saludo = p.Saludo_Entrante(LLAVE_HANDSHAKE, "pronto", 3000); });
    EXPECT_TRUE(Sondear([&] { return peer.Terminado(); }, 9000));
    peer.Terminar();
    EXPECT_EQ(LLAVE_HANDSHAKE, saludo.llave.datos) << "no echo within 3 s of the key";
    EXPECT_EQ("local", saludo.nick.datos);
    EXPECT_TRUE(Sondear([] { return Tabla()->num_peers == 1; }, 3000));
}

TEST_F(Red_Saliente, SalienteEnviaLaLlaveEnCuantoConecta)
{
    Escuchar_Otro();
    Get_Config()->timeout_out = 10000;
    Recepcion llave{-1, ""};
    otro.Guion([&](Peer_Guionizado &p) {
        if (!p.Aceptar(3000))
            return;
        llave = p.Recibir(12, 3000);
        if (llave.resultado == 12) {
            p.Enviar(LLAVE_HANDSHAKE);
            p.Recibir(255, 3000);
            p.Enviar("remoto");
        }
    });
    EXPECT_EQ(1, Conectar_Como_Agenda("127.0.0.1", "remoto"));
    otro.Terminar();
    EXPECT_EQ(LLAVE_HANDSHAKE, llave.datos) << "the key did not come within 3 s of the connection";
}

// A connection started in the background leaves the main loop running through every wait, and ends
// with the same lines and record as one from the contact book, or with its failure line alone.
TEST_F(Red_Saliente, SalienteEnFondoSinParar)
{
    Escuchar_Otro();
    struct Caso {
        const char *caso;
        bool contesta;
        const char *impreso;
        int peers;
    } casos[] = {
        {"contesta tarde", true, "Conexion con remoto establecida\n", 1},
        {"acepta y calla", false, "Fallo del HandShake\n", 0},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "", -1);
        otro.Guion([&](Peer_Guionizado &p) {
            if (!p.Aceptar(3000) || p.Recibir(12, 3000).resultado != 12)
                return;
            if (!c.contesta) {
                p.Esperar_Cierre(9000);
                return;
            }
            g_usleep(800 * 1000);  // as a copy busy elsewhere for a while
            p.Enviar(LLAVE_HANDSHAKE);
            p.Recibir(255, 3000);
            p.Enviar("remoto");
        });
        Captura_Salida salida;
        Contador_Bucle contador;
        // The contact book's call: a copy that speaks only plain is called again in plain.
        ASSERT_EQ(1, Anhadir_Peer("127.0.0.1", "remoto", [](const char *, const char *, int) {}));
        EXPECT_EQ(1, Pendiente_Con("127.0.0.1"));
        EXPECT_EQ(0, Tabla()->num_peers) << "nothing is recorded before the set-up ends";
        ASSERT_TRUE(Esperar([] { return Num_Pendientes() == 0; }, 10000));
        otro.Terminar();
        // 800 ms at least went by with the loop free: 10 ms turns, most of them taken.
        EXPECT_GT(contador.vueltas, 40);
        EXPECT_TRUE(Contiene(salida.Texto(), c.impreso)) << salida.Texto();
        ASSERT_EQ(c.peers, Tabla()->num_peers);
        EXPECT_EQ(c.peers ? "Conectado con remoto.La conexion con remoto no va cifrada" : "", Avisos());
        Vaciar_Tabla();
        otro.Cerrar();
    }

    // Nobody listening: the refusal is taken as soon as it comes, well within the time-out.
    otro.Cerrar_Escucha();
    Get_Config()->timeout_out = 10000;
    Captura_Salida salida;
    ASSERT_EQ(1, Conectar_Peer_Fondo("127.0.0.1"));
    EXPECT_TRUE(Esperar([] { return Num_Pendientes() == 0; }, 3000));
    EXPECT_EQ("Fallo conectando con 127.0.0.1\n", salida.Texto());
    EXPECT_EQ(0, Tabla()->num_peers);
}

// The port of one end of a connection.
int Puerto(int sock, bool local)
{
    Direccion_IPv4 propio = {0, 0}, remoto = {0, 0};
    Socket_Extremos(sock, &propio, &remoto);
    return local ? propio.puerto : remoto.puerto;
}

// Two connections with what the room takes for one copy: the second set-up shows nothing, and of the
// two the one both ends can agree on (the lower calling port) stays in the one record. A line that
// came on the one dropped is not lost.
TEST_F(Red, SegundaConexionConLaMismaCopiaNoSeVe)
{
    Set_Buscar_Misma_Copia([](const char *ip, const char *) {
        for (int i = Tabla()->num_peers - 1; i >= 0; i--)
            if (strcmp(Tabla()->peers[i].ip, ip) == 0)
                return i;
        return -1;
    });
    // Both connect first, so which one ends its set-up first is up to the test: the second waits
    // for its key meanwhile.
    Get_Config()->timeout_in = 5000;
    auto Saludar = [](Peer_Guionizado &p, Saludo *s) {
        p.Guion([s](Peer_Guionizado &q) {
            q.Enviar(LLAVE_HANDSHAKE);
            s->llave = q.Recibir(12, 3000);
            q.Enviar("doble");
            s->nick = q.Recibir(255, 3000);
        });
    };
    for (bool primera_menor : {true, false}) {
        SCOPED_TRACE(primera_menor ? "la primera gana" : "la segunda gana");
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "", -1);
        Peer_Guionizado a, b;
        ASSERT_TRUE(a.Conectar());
        ASSERT_TRUE(b.Conectar());
        Peer_Guionizado &primera = (Puerto(a.Socket(), true) < Puerto(b.Socket(), true)) == primera_menor ? a : b;
        Peer_Guionizado &segunda = &primera == &a ? b : a;
        int puerto_primera = Puerto(primera.Socket(), true);
        int esperado = std::min(puerto_primera, Puerto(segunda.Socket(), true));
        Saludo s1, s2;
        Saludar(primera, &s1);
        ASSERT_TRUE(Sondear([&] { return primera.Terminado() && Tabla()->num_peers == 1; }));
        primera.Terminar();
        EXPECT_EQ("local", s1.nick.datos);
        // The copy already sent a line on the first connection before it learnt of the second.
        ASSERT_TRUE(primera.Enviar("antes"));
        Captura_Salida salida;
        Saludar(segunda, &s2);
        ASSERT_TRUE(Sondear([&] { return segunda.Terminado() && Num_Pendientes() == 0; }));
        segunda.Terminar();
        EXPECT_EQ("local", s2.nick.datos);

        ASSERT_EQ(1, Tabla()->num_peers);
        EXPECT_EQ(esperado, Puerto(Tabla()->peers[0].socket, false));
        Peer_Guionizado &cerrada = esperado == puerto_primera ? segunda : primera;
        EXPECT_TRUE(cerrada.Esperar_Cierre(2000)) << "the other connection stays open";
        EXPECT_EQ("Conectado con doble.La conexion con doble no va cifrada", Avisos()) << "announced twice";
        EXPECT_TRUE(Contiene(salida.Texto(), "Conexion repetida con doble cerrada\n")) << salida.Texto();
        EXPECT_FALSE(Contiene(salida.Texto(), "establecida")) << salida.Texto();
        EXPECT_TRUE(Sondear([] { return std::string(Tabla()->peers[0].mensaje) == "antes"; }))
            << "the line sent before is lost";
        Vaciar_Tabla();
    }
    Set_Buscar_Misma_Copia(NULL);
}

// A copy connected inside TLS, key and nick swapped in the tunnel, from `origen`. It then keeps
// the link until `fin` is set, and says in `cerrada` whether the program closed it meanwhile.
void Entrar_Cifrado(Peer_Guionizado &peer, const std::string &origen, const std::string &nick,
                    std::atomic<bool> *fin, bool *cerrada)
{
    peer.Guion([=](Peer_Guionizado &p) {
        *cerrada = false;
        Paso_Negociacion paso;
        if (!p.Conectar_Desde(origen))
            return;
        Transporte *t = Cifrar(p, TRANSPORTE_CONECTA, LLAVE_HANDSHAKE, &paso);
        if (t == NULL)
            return;
        Transporte_Enviar(t, LLAVE_HANDSHAKE, LONG_LLAVE, 1000);
        Recibir_Cifrado(t, 4000);
        Transporte_Enviar(t, nick.data(), nick.size(), 1000);
        Recibir_Cifrado(t, 4000);
        char area[64];
        for (auto hasta = Reloj::now() + std::chrono::seconds(10); !*fin && !*cerrada && Reloj::now() < hasta;)
            *cerrada = Transporte_Recibir(t, area, sizeof area, 50) == 0;
        // Ends the tunnel without a word: the program must not read the end of it as this copy leaving.
        Transporte_Descartar_Pendiente(t);
        Transporte_Cerrar(t);
    });
}

void Entrar_Plano(Peer_Guionizado &peer, const std::string &origen, const std::string &nick,
                  std::atomic<bool> *fin, bool *cerrada)
{
    peer.Guion([=](Peer_Guionizado &p) {
        *cerrada = false;
        if (!p.Conectar_Desde(origen) || !p.Enviar(LLAVE_HANDSHAKE) || p.Recibir(12, 3000).resultado != 12)
            return;
        p.Enviar(nick);
        p.Recibir(255, 3000);
        for (auto hasta = Reloj::now() + std::chrono::seconds(10); !*fin && !*cerrada && Reloj::now() < hasta;)
            *cerrada = p.Recibir(64, 50).resultado == 0;
    });
}

// Whoever gives a member's nick from elsewhere is another peer: it never closes the member's link,
// whatever the room's lookup says. From the member's own address, a TLS link beats a plain one
// whichever came first, and the list follows the one that stays.
TEST_F(Red, UnEnlaceSoloEsRepetidoDesdeLaMismaDireccionYElCifradoGana)
{
    // The worst lookup there could be: any record with the same nick.
    Set_Buscar_Misma_Copia([](const char *, const char *nombre) {
        for (int i = Tabla()->num_peers - 1; i >= 0; i--)
            if (strcmp(Tabla()->peers[i].nombre, nombre) == 0)
                return i;
        return -1;
    });
    Get_Config()->timeout_in = 1000;
    enum Tipo { CIFRADO, PLANO };
    struct Caso {
        const char *caso;
        Tipo primero, segundo;
        const char *origen_segundo;
        int registros;
        bool cierra_primero, cierra_segundo;
    } casos[] = {
        {"un plano de otra direccion con el nick de un miembro", CIFRADO, PLANO, "127.0.0.2", 2, false, false},
        {"un cifrado de otra direccion con el nick de un miembro", CIFRADO, CIFRADO, "127.0.0.2", 2, false, false},
        {"un plano de la misma direccion no reemplaza al cifrado", CIFRADO, PLANO, "127.0.0.1", 1, false, true},
        {"un cifrado de la misma direccion reemplaza al plano", PLANO, CIFRADO, "127.0.0.1", 1, true, false},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "", -1);
        Peer_Guionizado uno, dos;
        std::atomic<bool> fin{false};
        bool cerrado_uno = false, cerrado_dos = false;
        (c.primero == CIFRADO ? Entrar_Cifrado : Entrar_Plano)(uno, "127.0.0.1", "Amiga", &fin, &cerrado_uno);
        ASSERT_TRUE(Sondear([] { return Tabla()->num_peers == 1; }, 8000));
        int socket_uno = Tabla()->peers[0].socket;
        end_Refrescar_Lista();
        Captura_Salida salida;
        (c.segundo == CIFRADO ? Entrar_Cifrado : Entrar_Plano)(dos, c.origen_segundo, "Amiga", &fin, &cerrado_dos);
        // Its set-up over, and a moment more for a link that is dropped to be seen closed.
        Sondear([&] { return Contiene(salida.Texto(), c.registros == 1 ? "repetida" : "establecida"); }, 8000);
        Sondear([] { return false; }, 500);
        fin = true;
        uno.Terminar();
        dos.Terminar();
        EXPECT_EQ(c.registros, Tabla()->num_peers) << salida.Texto();
        EXPECT_STREQ("127.0.0.1", Tabla()->peers[0].ip);
        EXPECT_EQ(c.cierra_primero, Tabla()->peers[0].socket != socket_uno);
        EXPECT_EQ(1, Peer_Cifrado(&Tabla()->peers[0])) << "the link that stays is the TLS one";
        EXPECT_EQ(c.cierra_primero || c.registros == 2, is_Refrescar_Lista() == 1) << "the list must follow the link that stays";
        if (c.registros == 1) {
            EXPECT_TRUE(Contiene(salida.Texto(), "Conexion repetida con Amiga cerrada\n")) << salida.Texto();
        } else {
            EXPECT_FALSE(Contiene(salida.Texto(), "repetida")) << salida.Texto();
        }
        EXPECT_EQ(c.cierra_primero, cerrado_uno) << "the first link";
        EXPECT_EQ(c.cierra_segundo, cerrado_dos) << "the second link";
        Vaciar_Tabla();
    }
    Set_Buscar_Misma_Copia(NULL);
}

// A connection from `origen` that begins a TLS record and stalls in it.
int Abrir_Atascada(const char *origen)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in desde = {}, hacia = {};
    desde.sin_family = hacia.sin_family = AF_INET;
    inet_pton(AF_INET, origen, &desde.sin_addr);
    hacia.sin_port = htons(PUERTO_ESCUCHA);
    inet_pton(AF_INET, "127.0.0.1", &hacia.sin_addr);
    if (fd < 0 || bind(fd, (sockaddr *)&desde, sizeof desde) != 0 || connect(fd, (sockaddr *)&hacia, sizeof hacia) != 0 ||
        send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL) != 5) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// What comes on `fd` until it closes or 3 s pass.
std::string Hasta_El_Cierre(int fd)
{
    std::string todo;
    char area[256];
    for (auto fin = Reloj::now() + std::chrono::seconds(3); Reloj::now() < fin;) {
        pollfd pfd = {fd, POLLIN, 0};
        Recivir_Todos();
        if (poll(&pfd, 1, 10) != 1)
            continue;
        ssize_t n = recv(fd, area, sizeof area, 0);
        if (n <= 0)
            break;
        todo.append(area, (size_t)n);
    }
    return todo;
}

// Set-ups that stall: one address holds four at most, the rest hear at once that this copy is busy
// (a TLS alert, so no copy takes it for one that speaks only plain); other addresses still get in,
// and a full budget of calls taken leaves this copy free to call.
TEST_F(Red, ConexionesAtascadasCuatroPorDireccionYLasDemasOyenQueEstaOcupada)
{
    const std::string alerta("\x15\x03\x03\x00\x02\x02\x50", 7);
    std::vector<int> abiertas;
    auto Abrir = [&](const char *origen) {
        int fd = Abrir_Atascada(origen);
        if (fd >= 0)
            abiertas.push_back(fd);
        Recivir_Todos();  // the listen queue is short: each is taken off it before the next
        return fd;
    };
    for (int i = 0; i < MAX_PENDIENTES_POR_DIRECCION; i++)
        ASSERT_GE(Abrir("127.0.0.1"), 0);
    ASSERT_TRUE(Sondear([] { return Num_Pendientes() == MAX_PENDIENTES_POR_DIRECCION; }));
    int quinta = Abrir("127.0.0.1");
    ASSERT_GE(quinta, 0);
    EXPECT_EQ(alerta, Hasta_El_Cierre(quinta)) << "the fifth from one address";
    EXPECT_EQ(MAX_PENDIENTES_POR_DIRECCION, Num_Pendientes());

    // Other addresses fill the budget of calls taken, and the next one hears the alert too.
    int n = MAX_PENDIENTES_POR_DIRECCION;
    for (int h = 2; n < MAX_PENDIENTES_ENTRANTES; h++) {
        std::string origen = "127.0.0." + std::to_string(h);
        for (int i = 0; i < MAX_PENDIENTES_POR_DIRECCION && n < MAX_PENDIENTES_ENTRANTES; i++, n++)
            ASSERT_GE(Abrir(origen.c_str()), 0);
    }
    ASSERT_TRUE(Sondear([] { return Num_Pendientes() == MAX_PENDIENTES_ENTRANTES; })) << Num_Pendientes();
    int otra = Abrir("127.0.0.200");
    ASSERT_GE(otra, 0);
    EXPECT_EQ(alerta, Hasta_El_Cierre(otra)) << "one more than the budget";
    EXPECT_EQ(MAX_PENDIENTES_ENTRANTES, Num_Pendientes());
    // Calls made have a budget of their own.
    EXPECT_EQ(1, Conectar_Peer_Fondo("127.0.0.99"));
    EXPECT_EQ(1, Num_Pendientes_Salientes());
    EXPECT_EQ(0, Tabla()->num_peers);
    Cancelar_Pendientes();
    for (int fd : abiertas)
        close(fd);
}

// ---- Receive poll and send to all ----

TEST_F(Red, SondeoConPeersQueSeVanAMitadDelRecorrido)
{
    Peer_Guionizado a, b, c, d;
    ASSERT_EQ("local", Conectar_Entrante(a, "a").nick.datos);
    ASSERT_EQ("local", Conectar_Entrante(b, "b").nick.datos);
    ASSERT_EQ("local", Conectar_Entrante(c, "c").nick.datos);
    ASSERT_EQ("local", Conectar_Entrante(d, "d").nick.datos);
    ASSERT_EQ(4, Tabla()->num_peers);
    Peer *p = Tabla()->peers;
    for (int i = 0; i < 3; i++)
        ASSERT_LT(p[i].socket, p[i + 1].socket);
    // Table order against handle order, as when peers get handles that earlier ones freed:
    // [d, b, a, c]. Walking by handle stores a's text, drops b (a moves down onto b's slot with its
    // text), stores c's, then drops d.
    Peer antes[4] = {p[0], p[1], p[2], p[3]};
    p[0] = antes[3];
    p[1] = antes[1];
    p[2] = antes[0];
    p[3] = antes[2];

    ASSERT_TRUE(a.Enviar("uno"));
    ASSERT_TRUE(c.Enviar("tres"));
    b.Cerrar();
    d.Cerrar();
    g_usleep(100 * 1000);
    end_Refrescar_Lista();
    end_Conversacion_update();
    Captura_Salida salida;
    Recivir_Todos();

    ASSERT_EQ(2, Tabla()->num_peers);
    EXPECT_STREQ("a", p[0].nombre);
    EXPECT_STREQ("uno", p[0].mensaje);
    EXPECT_STREQ("c", p[1].nombre);
    EXPECT_STREQ("tres", p[1].mensaje);
    EXPECT_EQ("Fallo o cierre de conexion de b\nFallo o cierre de conexion de d\n", salida.Texto());
    EXPECT_EQ("Perdida conexion con b.Perdida conexion con d.", Avisos().substr(Avisos().find("Perdida")));
    EXPECT_EQ(1, is_Refrescar_Lista());
    EXPECT_EQ(1, is_Conversacion_updated());
}

TEST_F(Red, SondeoGuardaHastaElByteCeroYTrocea)
{
    Peer_Guionizado a, b;
    ASSERT_EQ("local", Conectar_Entrante(a, "a").nick.datos);
    ASSERT_EQ("local", Conectar_Entrante(b, "b").nick.datos);

    ASSERT_TRUE(a.Enviar(std::string("ab\0cd", 5)));
    ASSERT_TRUE(b.Enviar("de b"));
    EXPECT_TRUE(Sondear([] { return Tabla()->peers[0].mensaje[0] && Tabla()->peers[1].mensaje[0]; }));
    EXPECT_STREQ("ab", Tabla()->peers[0].mensaje);
    EXPECT_STREQ("de b", Tabla()->peers[1].mensaje);
    Tabla()->peers[0].mensaje[0] = Tabla()->peers[1].mensaje[0] = '\0';

    // A burst bigger than a record arrives whole, a record-full at a time.
    std::string rafaga(3000, ' ');
    for (size_t i = 0; i < rafaga.size(); i++)
        rafaga[i] = (char)('A' + i % 26);
    ASSERT_TRUE(a.Enviar(rafaga));
    std::string llegado;
    int trozos = 0;
    auto fin = Reloj::now() + std::chrono::seconds(5);
    while (llegado.size() < rafaga.size() && Reloj::now() < fin) {
        Recivir_Todos();
        std::string trozo = Tabla()->peers[0].mensaje;
        if (!trozo.empty())
            trozos++;
        llegado += trozo;
        Tabla()->peers[0].mensaje[0] = '\0';
    }
    EXPECT_EQ(rafaga, llegado);
    EXPECT_GE(trozos, 3);
    EXPECT_STREQ("", Tabla()->peers[1].mensaje);
}

TEST_F(Red, EnviarATodosNoSaltaANadieNiMuereConPeersCerrados)
{
    // Something in the toolkit's start-up ignores SIGPIPE; with the default back, a send that
    // raised it would end this test.
    Sin_Ignorar_SIGPIPE senhal;
    Peer_Guionizado a, b, c;
    ASSERT_EQ("local", Conectar_Entrante(a, "a").nick.datos);
    ASSERT_EQ("local", Conectar_Entrante(b, "b").nick.datos);
    ASSERT_EQ("local", Conectar_Entrante(c, "c").nick.datos);

    b.Cortar();  // a reset: the next send to b fails at once
    g_usleep(100 * 1000);
    {
        Captura_Salida salida;
        Enviar_Todos("hola");
        EXPECT_EQ("Fallo al enviar\n", salida.Texto());
    }
    EXPECT_EQ("hola", a.Recibir_Todo(4, 2000));
    EXPECT_EQ("hola", c.Recibir_Todo(4, 2000));
    EXPECT_EQ(3, Tabla()->num_peers) << "a failed send leaves the peer to the receive poll";

    {
        Captura_Salida salida;
        Enviar_Todos("");
        EXPECT_EQ("", salida.Texto());
    }
    EXPECT_EQ(-1, a.Recibir(100, 200).resultado) << "an empty text sends nothing";

    // An orderly close: the first send draws a reset, the second would raise SIGPIPE.
    c.Cerrar();
    g_usleep(100 * 1000);
    Captura_Salida salida;
    Enviar_Todos("uno");
    g_usleep(100 * 1000);
    Enviar_Todos("dos");
    EXPECT_EQ("unodos", a.Recibir_Todo(6, 2000));
    EXPECT_EQ("Fallo al enviar\nFallo al enviar\nFallo al enviar\n", salida.Texto());
}

// A loopback TCP connection on a free port with small buffers, so that it fills up with little: the
// program's end sends into `envio` bytes, the far end receives into `recepcion`. The program's end
// goes into the table as `nombre`; the far end is returned, -1 on failure.
int Anhadir_Peer_Tcp(const char *nombre, int envio, int recepcion)
{
    int escucha = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int programa = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before the handshake, so the window offered never exceeds the small buffer.
    setsockopt(escucha, SOL_SOCKET, SO_RCVBUF, &recepcion, sizeof recepcion);
    setsockopt(programa, SOL_SOCKET, SO_SNDBUF, &envio, sizeof envio);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof sa;
    int lejano = -1;
    if (bind(escucha, (sockaddr *)&sa, sizeof sa) == 0 && listen(escucha, 1) == 0 &&
        getsockname(escucha, (sockaddr *)&sa, &largo) == 0 && connect(programa, (sockaddr *)&sa, sizeof sa) == 0)
        lejano = accept4(escucha, NULL, NULL, SOCK_CLOEXEC);
    close(escucha);
    if (lejano < 0) {
        close(programa);
        ADD_FAILURE() << "no loopback connection for " << nombre;
        return -1;
    }
    Peer *peer = &Tabla()->peers[Tabla()->num_peers++];
    g_strlcpy(peer->nombre, nombre, sizeof peer->nombre);
    g_strlcpy(peer->ip, "127.0.0.1", sizeof peer->ip);
    peer->socket = programa;
    peer->mensaje[0] = '\0';
    return lejano;
}

// Sends `relleno` bytes into the program's end of a connection until it takes no more, even after
// a pause for what was in flight to reach the far end. The bytes sent.
size_t Llenar(int sock, char relleno)
{
    const std::string trozo(4096, relleno);
    size_t total = 0;
    for (size_t antes = SIZE_MAX; total != antes;) {
        antes = total;
        ssize_t n;
        while ((n = send(sock, trozo.data(), trozo.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
            total += (size_t)n;
        g_usleep(50 * 1000);
    }
    return total;
}

// Bytes waiting unread at a connection's end.
int Por_Leer(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// What reaches `fd` until `total` bytes have come, its connection ends or `ms` pass; `cerrada`
// says whether it ended.
std::string Leer_Lejano(int fd, size_t total, int ms, bool *cerrada)
{
    std::string leido;
    *cerrada = false;
    auto fin = Reloj::now() + std::chrono::milliseconds(ms);
    while (leido.size() < total && Reloj::now() < fin) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char area[65536];
        ssize_t n = recv(fd, area, std::min(sizeof area, total - leido.size()), MSG_DONTWAIT);
        if (n > 0) {
            leido.append(area, (size_t)n);
            continue;
        }
        if (n == 0 || errno == ECONNRESET) {
            *cerrada = true;
            break;
        }
    }
    return leido;
}

TEST_F(Red, EnviarATodosConPeersAtascadosEsperaUnaVezYLosDaPorPerdidos)
{
    // A text several times larger than the small buffers: the reading peer has to keep reading
    // during the call to get it all.
    std::string texto;
    for (int i = 0; texto.size() < 32 * 1024; i++)
        texto += "linea " + std::to_string(i) + ", ";
    struct Atascado {
        const char *nombre;
        bool lleno;  // filled with '#' beforehand; otherwise the text itself fills it part-way
    };
    const Atascado atascados[] = {{"s0", true}, {"s1", false}, {"s3", true}, {"s4", true}, {"s5", false}};
    std::vector<int> lejanos;
    std::vector<size_t> rellenos;
    int lector = -1;
    for (const Atascado &a : atascados) {
        if (lejanos.size() == 2)
            lector = Anhadir_Peer_Tcp("lector", 4096, 4096);  // third in the table
        lejanos.push_back(Anhadir_Peer_Tcp(a.nombre, 4096, 4096));
        ASSERT_GE(lejanos.back(), 0);
        rellenos.push_back(a.lleno ? Llenar(Tabla()->peers[Tabla()->num_peers - 1].socket, '#') : 0);
        if (a.lleno) {
            ASSERT_GT(rellenos.back(), 0u);
        }
    }
    ASSERT_GE(lector, 0);
    ASSERT_EQ(6, Tabla()->num_peers);

    std::string leido_lector;
    std::thread hilo([&] {
        bool cerrada;
        leido_lector = Leer_Lejano(lector, texto.size(), 3000, &cerrada);
    });
    end_Refrescar_Lista();
    std::string impreso;
    double segundos;
    {
        Captura_Salida salida;
        auto inicio = Reloj::now();
        Enviar_Todos(texto.c_str());
        segundos = Segundos_Desde(inicio);
        impreso = salida.Texto();
    }
    // What has reached each stuck peer by the time the call is over.
    std::vector<int> llegado;
    for (int fd : lejanos)
        llegado.push_back(Por_Leer(fd));
    hilo.join();

    EXPECT_LE(segundos, 1.2) << "one wait for all the stuck peers, not one each";
    EXPECT_EQ(texto.size(), leido_lector.size());
    EXPECT_TRUE(leido_lector == texto) << "the reading peer gets the text whole";
    ASSERT_EQ(1, Tabla()->num_peers);
    EXPECT_STREQ("lector", Tabla()->peers[0].nombre);

    std::string esperado;
    for (const Atascado &a : atascados)
        esperado += std::string("Fallo al enviar\nFallo o cierre de conexion de ") + a.nombre + "\n";
    EXPECT_EQ(esperado, impreso);
    for (const Atascado &a : atascados)
        EXPECT_TRUE(Contiene(Avisos(), std::string("Perdida conexion con ") + a.nombre + ".")) << Avisos();
    EXPECT_EQ(1, is_Refrescar_Lista());

    // A dropped peer gets nothing more once it is dropped: reading all it can, it finds the bytes
    // that had reached it by then (its filler, then at most the start of the text) and the end of
    // the connection; the rest of the text, still queued on the program's side, never comes.
    for (size_t k = 0; k < lejanos.size(); k++) {
        SCOPED_TRACE(atascados[k].nombre);
        bool cerrada;
        std::string resto = Leer_Lejano(lejanos[k], SIZE_MAX, 2000, &cerrada);
        EXPECT_TRUE(cerrada);
        EXPECT_EQ((size_t)llegado[k], resto.size());
        EXPECT_LT(resto.size(), rellenos[k] + texto.size());
        EXPECT_TRUE(resto == (std::string(rellenos[k], '#') + texto).substr(0, resto.size()))
            << "not the start of the filler and the text";
        close(lejanos[k]);
    }

    // The next tick takes the dropped peers off the list.
    GtkTreeView *vista = GTK_TREE_VIEW(Widget_Principal("ListaPeers"));
    EXPECT_TRUE(Esperar([&] { return gtk_tree_model_iter_n_children(gtk_tree_view_get_model(vista), NULL) == 1; }, 2000));
    close(lector);
}

// ---- Full table ----

TEST_F(Red, ElCientoUnoSeRechazaSinAnunciarlo)
{
    // timeout_in 0 and the key and nick sent before the accept: each set-up costs one poll.
    Get_Config()->timeout_in = 0;
    std::vector<std::unique_ptr<Peer_Guionizado>> peers;
    for (int i = 0; i <= MAX_PEERS; i++) {
        peers.push_back(std::make_unique<Peer_Guionizado>());
        ASSERT_TRUE(peers[i]->Conectar()) << i;
        ASSERT_TRUE(peers[i]->Enviar(std::string(LLAVE_HANDSHAKE) + "p" + std::to_string(i))) << i;
        if (i == MAX_PEERS)
            break;
        ASSERT_TRUE(Sondear([i] { return Tabla()->num_peers == i + 1; })) << i;
    }
    ASSERT_EQ(MAX_PEERS, Tabla()->num_peers);

    Captura_Salida salida;
    EXPECT_TRUE(Sondear([&] { return Contiene(salida.Texto(), "\n"); }));
    EXPECT_EQ("Tabla de peers llena, conexion rechazada\n", salida.Texto());
    EXPECT_TRUE(peers[MAX_PEERS]->Esperar_Cierre(2000));
    EXPECT_EQ(MAX_PEERS, Tabla()->num_peers);
    EXPECT_FALSE(Contiene(Avisos(), "p100")) << Avisos();
    EXPECT_STREQ("p99", Tabla()->peers[MAX_PEERS - 1].nombre);

    // Every peer of a full table is still watched.
    ASSERT_TRUE(peers[0]->Enviar("primero"));
    ASSERT_TRUE(peers[MAX_PEERS - 1]->Enviar("ultimo"));
    EXPECT_TRUE(Sondear([] { return Tabla()->peers[0].mensaje[0] && Tabla()->peers[MAX_PEERS - 1].mensaje[0]; }));
    EXPECT_STREQ("primero", Tabla()->peers[0].mensaje);
    EXPECT_STREQ("ultimo", Tabla()->peers[MAX_PEERS - 1].mensaje);

    // Nor can an outbound connection be added; it fails before connecting anywhere.
    Get_Config()->timeout_out = 3000;
    Captura_Salida salida_saliente;
    auto inicio = Reloj::now();
    EXPECT_EQ(0, Conectar_Como_Agenda("127.0.0.1", "otro"));
    EXPECT_LT(Segundos_Desde(inicio), 2.0);
    EXPECT_EQ("Fallo conectando con 127.0.0.1\n", salida_saliente.Texto());
    EXPECT_EQ(MAX_PEERS, Tabla()->num_peers);
}

// The last place at the table: a set-up that got the echo and still waits for the nick holds it. Two
// callers send the key at 99 peers and hold back their nicks: one gets the echo, the other is
// closed without one; the first then sends its nick and is the hundredth.
TEST_F(Red, ElUltimoSitioEsDeQuienYaTieneElEco)
{
    Get_Config()->timeout_in = 2000;
    std::vector<int> lejanos;
    for (int i = 0; i < MAX_PEERS - 1; i++)
        lejanos.push_back(Anhadir_Peer_Local(("p" + std::to_string(i)).c_str(), "10.0.0.1"));
    ASSERT_EQ(MAX_PEERS - 1, Tabla()->num_peers);

    Peer_Guionizado uno, dos;
    Peer_Guionizado *llamadas[] = {&uno, &dos};
    for (Peer_Guionizado *p : llamadas) {
        ASSERT_TRUE(p->Conectar());
        ASSERT_TRUE(p->Enviar(LLAVE_HANDSHAKE));
    }
    // Both keys judged: one set-up waits for its nick, the other is gone. What was printed is read
    // once the capture is over, so that a failure shows.
    std::string impreso;
    bool juzgadas;
    {
        Captura_Salida salida;
        juzgadas = Sondear([] { return Num_Pendientes() == 1; }, 3000);
        impreso = salida.Texto();
    }
    EXPECT_TRUE(juzgadas) << Num_Pendientes() << " set-ups under way";
    Recepcion eco[2];
    for (int k = 0; k < 2; k++)
        eco[k] = llamadas[k]->Recibir(LONG_LLAVE, 1000);
    int con_eco = -1, sin_eco = -1;
    for (int k = 0; k < 2; k++) {
        if (eco[k].datos == LLAVE_HANDSHAKE)
            con_eco = con_eco < 0 ? k : 2;
        else
            sin_eco = k;
    }
    ASSERT_TRUE(con_eco == 0 || con_eco == 1) << "echoes: '" << eco[0].datos << "' and '" << eco[1].datos << "'";
    EXPECT_EQ(0, eco[sin_eco].resultado) << "the other caller is closed without an echo";
    EXPECT_EQ("Tabla de peers llena, conexion rechazada\n", impreso);

    ASSERT_TRUE(llamadas[con_eco]->Enviar("el cien"));
    ASSERT_TRUE(Sondear([] { return Tabla()->num_peers == MAX_PEERS; }, 3000));
    EXPECT_STREQ("el cien", Tabla()->peers[MAX_PEERS - 1].nombre);
    EXPECT_EQ("local", llamadas[con_eco]->Recibir(64, 1000).datos);
    Vaciar_Tabla();
    for (int fd : lejanos)
        close(fd);
}

// ---- Framed links read in turns ----

// What the test's own hooks for framed links saw: each receive handed on, with the number of times
// an idle source of the window's priority and a 10 ms timer had run when it came.
struct Entrega {
    int sock, vuelta_idle, vuelta_timer;
    size_t largo;
};
struct {
    std::vector<Entrega> entregas;
    std::map<int, std::string> datos;  // per socket, in the order handed on
    std::vector<int> altas;
    int vueltas_idle = 0, vueltas_timer = 0;
    std::atomic<bool> primera{false};  // the flooding link's first bytes were handed on
} visto;

constexpr int COSTE_ENTREGA_US = 200;  // each receive handed on costs this much, as frames that cost

int Recibir_Costoso(int sock, const void *datos, size_t largo)
{
    visto.entregas.push_back({sock, visto.vueltas_idle, visto.vueltas_timer, largo});
    visto.datos[sock].append((const char *)datos, largo);
    visto.primera = true;
    for (gint64 fin = g_get_monotonic_time() + COSTE_ENTREGA_US; g_get_monotonic_time() < fin;) {
    }
    return 0;
}

// The test's hooks in place of the room's for a scope; at its end the table is emptied through
// them, and the room's come back.
struct Ganchos_De_Prueba {
    Ganchos_De_Prueba()
    {
        visto.entregas.clear();
        visto.datos.clear();
        visto.altas.clear();
        visto.vueltas_idle = visto.vueltas_timer = 0;
        visto.primera = false;
        static const Ganchos_Enmarcado prueba = {[](int sock) { visto.altas.push_back(sock); }, Recibir_Costoso,
                                                 [](int) {}};
        Set_Ganchos_Enmarcado(&prueba);
    }
    ~Ganchos_De_Prueba()
    {
        Vaciar_Tabla();
        static const Ganchos_Enmarcado sala = {Enmarcado_Alta, Enmarcado_Recibir, Enmarcado_Baja};
        Set_Ganchos_Enmarcado(&sala);
    }
};

// A copy of this build over TLS (both ends choose the framed protocol): the set-up as `nick`, then
// `enviar` (called on the peer's thread with the transport), then it reads until the program closes.
void Guion_Enmarcado(Peer_Guionizado &peer, const std::string &nick, std::function<void(Transporte *)> enviar)
{
    Psk(LLAVE_HANDSHAKE);
    peer.Guion([nick, enviar](Peer_Guionizado &p) {
        Paso_Negociacion paso;
        if (!p.Conectar())
            return;
        Transporte *t = Cifrar(p, TRANSPORTE_CONECTA, LLAVE_HANDSHAKE, &paso, true);
        if (t == NULL)
            return;
        Transporte_Enviar(t, LLAVE_HANDSHAKE, LONG_LLAVE, 1000);
        if (Recibir_Cifrado(t, 4000) == LLAVE_HANDSHAKE) {
            Transporte_Enviar(t, nick.data(), nick.size(), 1000);
            Recibir_Cifrado(t, 4000);
            enviar(t);
            char area[MAX_RECEPCION];
            for (int i = 0; i < 100 && Transporte_Recibir(t, area, sizeof area, 200) != 0; i++) {
            }
        }
        Transporte_Cerrar(t);
    });
}

// A peer that floods its framed link, each receive costly to hand on: the flood is read over many
// turns, none of them longer than its time allows (the byte limit alone would let four times as
// many receives into one), an idle source at the turns' own level (and so the window's idle work,
// above it) and a timer run between the turns, and a second link's few bytes are read while the
// flood is still going on. Nothing is lost or reordered.
TEST_F(Red, UnaInundacionEnmarcadaSeLeePorTurnosSinRetenerLaVentana)
{
    Get_Config()->timeout_in = 2000;
    constexpr size_t TOTAL = 1 << 20;
    std::string inundacion(TOTAL, ' ');
    for (size_t i = 0; i < TOTAL; i++)
        inundacion[i] = (char)('a' + (i * 7 + i / 1024) % 26);
    Peer_Guionizado a, b;
    Ganchos_De_Prueba ganchos;  // gone first: the links close, and the peers' scripts end
    Guion_Enmarcado(a, "inunda", [&](Transporte *t) {
        for (size_t hecho = 0; hecho < TOTAL; hecho += MAX_TEXTO_CIFRADO)
            if (Transporte_Enviar(t, inundacion.data() + hecho, MAX_TEXTO_CIFRADO, 10000) < 0)
                return;
    });
    ASSERT_TRUE(Sondear([] { return Tabla()->num_peers == 1; }, 10000));
    Guion_Enmarcado(b, "breve", [](Transporte *t) {
        for (auto fin = Reloj::now() + std::chrono::seconds(10); !visto.primera && Reloj::now() < fin;)
            g_usleep(1000);
        Transporte_Enviar(t, "de b", 4, 1000);
    });
    ASSERT_TRUE(Sondear([] { return Tabla()->num_peers == 2; }, 10000));
    ASSERT_EQ(2u, visto.altas.size()) << "a link did not choose the framed protocol";
    int sock_a = visto.altas[0], sock_b = visto.altas[1];

    // An idle source always ready, at the reading turns' own level: were the links read at a higher
    // one, it would not run until the flood was over.
    guint idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE + 10, [](gpointer) -> gboolean { visto.vueltas_idle++; return TRUE; }, NULL, NULL);
    guint timer = g_timeout_add(10, [](gpointer) -> gboolean { visto.vueltas_timer++; return TRUE; }, NULL);
    auto fin = Reloj::now() + std::chrono::seconds(30);  // only a bound on the wait, far above the need
    while ((visto.datos[sock_a].size() < TOTAL || visto.datos[sock_b].size() < 4) && Reloj::now() < fin)
        g_main_context_iteration(NULL, TRUE);
    g_source_remove(idle);
    g_source_remove(timer);

    ASSERT_EQ(TOTAL, visto.datos[sock_a].size());
    EXPECT_TRUE(visto.datos[sock_a] == inundacion) << "bytes lost or reordered";
    EXPECT_EQ("de b", visto.datos[sock_b]);

    // The flood's receives, grouped by the idle source's count: each group is one turn.
    std::map<int, int> por_turno;
    const Entrega *primera = NULL, *ultima = NULL;
    size_t indice_b = 0, indice_ultima_a = 0;
    for (size_t k = 0; k < visto.entregas.size(); k++) {
        const Entrega &e = visto.entregas[k];
        if (e.sock == sock_b) {
            indice_b = k;
            continue;
        }
        por_turno[e.vuelta_idle]++;
        if (primera == NULL)
            primera = &e;
        ultima = &e;
        indice_ultima_a = k;
    }
    int mayor = 0;
    for (auto [turno, n] : por_turno)
        mayor = std::max(mayor, n);
    // The whole flood costs at least TOTAL / 1 KiB * 200 µs = 205 ms: ten turns at the least.
    EXPECT_GE(por_turno.size(), 8u) << "the window's idle source did not run between the flood's turns";
    EXPECT_LE(mayor, (int)(TURNO_LECTURA_US / COSTE_ENTREGA_US) + 2) << "a turn went on past its time";
    EXPECT_GE(ultima->vuelta_timer - primera->vuelta_timer, 5) << "the timer did not run during the flood";
    EXPECT_LT(indice_b, indice_ultima_a) << "the second link waited for the whole flood";
    printf("%zu turnos, a lo sumo %d entregas en uno; el temporizador corrio %d veces durante la inundacion\n",
           por_turno.size(), mayor, ultima->vuelta_timer - primera->vuelta_timer);
}

// ---- Listening ----

TEST_F(Red, PuertoOcupadoNoEnlazaNiFijaNick)
{
    // Our own listener is live on the port: reuse-address must not let a second one bind.
    Set_Nombre("marca");
    {
        Captura_Salida salida;
        EXPECT_EQ(0, Inicia_Socket());
        EXPECT_EQ("Fallo enlazando el socket de escucha\n", salida.Texto());
    }
    EXPECT_EQ("marca", Nick_En_Uso());
    EXPECT_EQ(1, is_Escuchando());

    // The first listener still works.
    Peer_Guionizado peer;
    EXPECT_EQ("marca", Conectar_Entrante(peer, "remoto").nick.datos);
    EXPECT_EQ(1, Tabla()->num_peers);
}

TEST_F(Red, SegundaCopiaDelProgramaQuedaSinEscucha)
{
    const char *binario = getenv("PARLOX_BINARIO");
    ASSERT_TRUE(binario != NULL && access(binario, X_OK) == 0) << "PARLOX_BINARIO no apunta al programa (ctest lo define)";
    Directorio_Temporal dir;
    gchar **entorno = g_environ_setenv(g_get_environ(), "HOME", dir.Ruta().c_str(), TRUE);
    gchar *argv[] = {(gchar *)binario, NULL};
    GPid pid;
    GError *error = NULL;
    ASSERT_TRUE(g_spawn_async(dir.Ruta().c_str(), argv, entorno, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid, &error))
        << (error ? error->message : "");
    g_strfreev(entorno);

    bool fallo_visto = Esperar(
        [&] { return Contiene(Leer_Fichero(dir.Fichero("stdout.txt")), "Fallo enlazando el socket de escucha\n"); },
        10000);
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    g_spawn_close_pid(pid);
    EXPECT_TRUE(fallo_visto) << Leer_Fichero(dir.Fichero("stdout.txt"));
}

// A key of the user's own on the connecting side: the built program, listening, plays the other
// copy with the key its file gives it.
TEST_F(Red_Saliente, SalienteConLlavePropiaSoloConUnaCopiaQueLaComparte)
{
    const std::string propia = "Mi_Llave_123";
    ASSERT_EQ(propia.size(), (size_t)LONG_LLAVE);
    struct Caso {
        const char *caso;
        std::string configuracion;  // the other copy's file
        int resultado;
        const char *visto_alli;     // what the other copy prints
    } casos[] = {
        {"la comparte", "NOMBRE \"otra\"\nLLAVE \"" + propia + "\"\n", 1, "Conexion con local establecida\n"},
        {"usa la de siempre", "NOMBRE \"otra\"\n", 0, "Llave incorrecta"},
    };
    Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, propia.c_str());
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.caso);
        Directorio_Temporal home, trabajo;
        Escribir_Fichero(home.Fichero(".parlox.conf"), c.configuracion);
        Programa otra(home.Ruta(), trabajo.Ruta());
        ASSERT_NE(otra.Esperar_Ventana(), 0ul) << "the other copy did not start";
        ASSERT_FALSE(Contiene(Leer_Fichero(trabajo.Fichero("stdout.txt")), "Fallo enlazando"));
        EXPECT_EQ(c.resultado, Conectar_Como_Agenda("127.0.0.1", "otra"));
        EXPECT_TRUE(Esperar([&] { return Contiene(Leer_Fichero(trabajo.Fichero("stdout.txt")), c.visto_alli); }, 5000))
            << Leer_Fichero(trabajo.Fichero("stdout.txt"));
        if (c.resultado == 1) {
            ASSERT_EQ(1, Tabla()->num_peers);
            EXPECT_STREQ("otra", Tabla()->peers[0].nombre);
        }
        Vaciar_Tabla();
    }
}

TEST_F(Red_Saliente, AlEscucharElNickSigueLaConfiguracion)
{
    EXPECT_EQ(0, finaliza_Socket()) << "already closed";
    const std::string largo(64, 'h');  // the longest a host name may be
    struct Caso {
        int usar_hostname;
        const char *nombre;
        std::string equipo;
        std::string esperado;
    } casos[] = {
        {0, "Pepe", "equipo-de-pruebas", "Pepe"},
        {1, "Pepe", "equipo-de-pruebas", "equipo-de-pruebas"},
        {1, "Pepe", largo, largo},
        {1, "Pepe", "", "Invitado"},  // a machine without a name
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.esperado);
        Nombre_Equipo_Temporal equipo(c.equipo);
        ASSERT_TRUE(equipo.Cambiado()) << "sethostname: la prueba corre en su propio espacio UTS (aislado.sh)";
        Get_Config()->usar_hostname = c.usar_hostname;
        g_strlcpy(Get_Config()->nombre, c.nombre, sizeof Get_Config()->nombre);
        Set_Nombre("antes");
        ASSERT_EQ(1, Inicia_Socket());
        EXPECT_EQ(c.esperado, Nick_En_Uso());
        EXPECT_EQ(1, finaliza_Socket());
    }
}

// ---- Handles above 1023 ----

// Descriptors held open so that every new socket gets a handle above `hasta`.
class Descriptores_Ocupados {
public:
    explicit Descriptores_Ocupados(int hasta)
    {
        rlimit limite;
        getrlimit(RLIMIT_NOFILE, &limite);
        if (limite.rlim_cur < (rlim_t)hasta + 200 && limite.rlim_max >= (rlim_t)hasta + 200) {
            limite.rlim_cur = hasta + 200;
            setrlimit(RLIMIT_NOFILE, &limite);
        }
        for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = dup(fds[0])) {
            fds.push_back(fd);
            if (fd >= hasta - 1)
                break;
        }
        ok = !fds.empty() && fds.back() >= hasta - 1;
    }
    ~Descriptores_Ocupados()
    {
        for (int fd : fds)
            close(fd);
    }
    bool ok = false;

private:
    std::vector<int> fds;
};

TEST_F(Red, ManejadoresAltosEntrantes)
{
    Descriptores_Ocupados ocupados(1100);
    ASSERT_TRUE(ocupados.ok) << "no se pueden abrir 1100 descriptores (RLIMIT_NOFILE)";
    Peer_Guionizado peer;
    ASSERT_EQ("local", Conectar_Entrante(peer, "alto").nick.datos);
    ASSERT_EQ(1, Tabla()->num_peers);
    EXPECT_GT(Tabla()->peers[0].socket, 1023);

    ASSERT_TRUE(peer.Enviar("hola"));
    EXPECT_TRUE(Sondear([] { return std::string(Tabla()->peers[0].mensaje) == "hola"; }));
    peer.Cerrar();
    EXPECT_TRUE(Sondear([] { return Tabla()->num_peers == 0; }));
}

TEST_F(Red_Saliente, ManejadoresAltosSalientes)
{
    Descriptores_Ocupados ocupados(1100);
    ASSERT_TRUE(ocupados.ok) << "no se pueden abrir 1100 descriptores (RLIMIT_NOFILE)";
    Escuchar_Otro();
    otro.Guion([](Peer_Guionizado &p) { p.Saludo_Saliente(LLAVE_HANDSHAKE, "alto"); });
    ASSERT_EQ(1, Conectar_Como_Agenda("127.0.0.1", "alto"));
    otro.Terminar();
    EXPECT_GT(Tabla()->peers[0].socket, 1023);

    ASSERT_TRUE(otro.Enviar("adios"));
    EXPECT_TRUE(Sondear([] { return std::string(Tabla()->peers[0].mensaje) == "adios"; }));
}

}  // namespace
