// The connection transport over real loopback sockets: two ends with the same group key talk both
// ways inside TLS 1.3, one text is one record, plaintext left inside TLS is read without the socket
// polling readable, a wrong key fails on both ends as such, GnuTLS's own server and client agree
// with it, the wire carries neither texts nor keys, hostile peers end the handshake without holding
// the caller, and the first byte tells TLS from the plain key.
#include "transporte.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"

namespace {

const std::string LLAVE = "Parlox_1.0.1";
const std::uint32_t LOOPBACK = 0x7F000001;

// The pre-shared key of a group key, as the program derives it; once per key, for it is slow.
const unsigned char *Psk(const std::string &llave)
{
    static std::map<std::string, std::string> hechas;
    auto hecha = hechas.find(llave);
    if (hecha == hechas.end()) {
        unsigned char clave[LONG_CLAVE_DERIVADA];
        char huella[LONG_HUELLA + 1];
        EXPECT_EQ(1, Derivar_Llave(llave.data(), llave.size(), clave, huella)) << llave;
        hecha = hechas.emplace(llave, std::string((const char *)clave, sizeof clave)).first;
    }
    return (const unsigned char *)hecha->second.data();
}

std::int64_t Ahora_Us() { return g_get_monotonic_time(); }

// A listening socket of the socket layer on a free loopback port.
struct Escucha {
    int sock = SOCKET_INVALIDO;
    int puerto = -1;
    Escucha()
    {
        sock = Socket_Crear();
        Direccion_IPv4 dir = {LOOPBACK, 0};
        if (sock == SOCKET_INVALIDO || Socket_Enlazar(sock, &dir) != 0 || Socket_Escuchar(sock, 10) != 0)
            return;
        sockaddr_in sa;
        socklen_t largo = sizeof sa;
        getsockname(sock, (sockaddr *)&sa, &largo);
        puerto = ntohs(sa.sin_port);
    }
    ~Escucha() { Socket_Cerrar(sock); }
    // The next connection, waiting up to `ms`.
    int Aceptar(int ms)
    {
        int listo = 0;
        Direccion_IPv4 remota;
        if (Socket_Esperar_Lectura(&sock, &listo, 1, ms) != 1)
            return SOCKET_INVALIDO;
        return Socket_Aceptar(sock, &remota);
    }
};

// Both ends of one loopback TCP connection: {connecting, accepting}.
std::pair<int, int> Par_Tcp()
{
    Escucha escucha;
    int conecta = Socket_Crear();
    Direccion_IPv4 dir = {LOOPBACK, (std::uint16_t)escucha.puerto};
    if (conecta == SOCKET_INVALIDO || Socket_Conectar(conecta, &dir) != 0) {
        Socket_Cerrar(conecta);
        return {SOCKET_INVALIDO, SOCKET_INVALIDO};
    }
    return {conecta, escucha.Aceptar(2000)};
}

bool Legible(int sock)
{
    int listo = 0;
    return Socket_Esperar_Lectura(&sock, &listo, 1, 0) == 1;
}

// Moves bytes from `desde` to `hacia` as far as `hacia` takes them now, keeping what it has read
// and not yet passed in `retenido`; everything read is appended to `captura`.
void Pasar(int desde, int hacia, std::string &retenido, std::string &captura)
{
    for (;;) {
        if (!retenido.empty()) {
            int n = Socket_Enviar_Ahora(hacia, retenido.data(), retenido.size());
            if (n <= 0)
                return;
            retenido.erase(0, (size_t)n);
            if (!retenido.empty())
                return;
        }
        char area[65536];
        int n = Socket_Recibir(desde, area, sizeof area, 0);
        if (n <= 0)
            return;
        captura.append(area, (size_t)n);
        retenido.assign(area, (size_t)n);
    }
}

// Two transports with a relay of raw bytes between them that this thread pumps: every byte either
// way is kept in the captures.
struct Enlace {
    Transporte *conecta = nullptr;
    Transporte *acepta = nullptr;
    int relevo_conecta = SOCKET_INVALIDO;  // the relay's end towards the connecting transport
    int relevo_acepta = SOCKET_INVALIDO;
    std::string de_conecta, de_acepta;     // what each transport put on the wire
    std::string retenido_ida, retenido_vuelta;

    // `alpn_*`: whether each end offers the framed protocol, as this build does, or not, as an
    // older build does.
    Enlace(const std::string &llave_conecta, const std::string &llave_acepta, bool cifrado = true,
           bool alpn_conecta = true, bool alpn_acepta = true)
    {
        auto ida = Par_Tcp();
        auto vuelta = Par_Tcp();
        relevo_conecta = ida.second;
        relevo_acepta = vuelta.first;
        if (cifrado) {
            Transporte_Ofrecer_Enmarcado(alpn_conecta);
            conecta = Transporte_Cifrado(ida.first, TRANSPORTE_CONECTA, Psk(llave_conecta));
            Transporte_Ofrecer_Enmarcado(alpn_acepta);
            acepta = Transporte_Cifrado(vuelta.second, TRANSPORTE_ACEPTA, Psk(llave_acepta));
            Transporte_Ofrecer_Enmarcado(1);
        } else {
            conecta = Transporte_Plano(ida.first);
            acepta = Transporte_Plano(vuelta.second);
        }
    }
    ~Enlace()
    {
        Transporte_Cerrar(conecta);
        Transporte_Cerrar(acepta);
        Socket_Cerrar(relevo_conecta);
        Socket_Cerrar(relevo_acepta);
    }
    void Bombear()
    {
        Pasar(relevo_conecta, relevo_acepta, retenido_ida, de_conecta);
        Pasar(relevo_acepta, relevo_conecta, retenido_vuelta, de_acepta);
    }
    // Steps both handshakes in this one thread until neither wants more, or `ms` pass.
    std::pair<Paso_Negociacion, Paso_Negociacion> Negociar(int ms = 5000)
    {
        std::int64_t limite = Ahora_Us() + (std::int64_t)ms * 1000;
        Paso_Negociacion a = NEGOCIACION_QUIERE_ESCRIBIR, b = NEGOCIACION_QUIERE_LEER;
        auto sigue = [](Paso_Negociacion p) {
            return p == NEGOCIACION_QUIERE_LEER || p == NEGOCIACION_QUIERE_ESCRIBIR;
        };
        while (sigue(a) || sigue(b)) {
            if (sigue(a))
                a = Transporte_Negociar(conecta, limite);
            Bombear();
            if (sigue(b))
                b = Transporte_Negociar(acepta, limite);
            Bombear();
            int socks[] = {relevo_conecta, relevo_acepta};
            int listos[2];
            Socket_Esperar_Lectura(socks, listos, 2, 10);
        }
        Bombear();
        return {a, b};
    }
};

std::string Recibir_Uno(Transporte *t, int ms = 2000)
{
    char area[MAX_RECEPCION];
    int n = Transporte_Recibir(t, area, sizeof area, ms);
    return n > 0 ? std::string(area, (size_t)n) : "<" + std::to_string(n) + ">";
}

struct Registro {
    unsigned char tipo;
    int version;
    size_t largo;
};

// The TLS records of a capture, from `desde` on; a record cut at the end is not counted.
std::vector<Registro> Registros(const std::string &captura, size_t desde = 0)
{
    std::vector<Registro> registros;
    const unsigned char *b = (const unsigned char *)captura.data();
    for (size_t i = desde; i + 5 <= captura.size();) {
        Registro r = {b[i], b[i + 1] << 8 | b[i + 2], (size_t)(b[i + 3] << 8 | b[i + 4])};
        if (i + 5 + r.largo > captura.size())
            break;
        registros.push_back(r);
        i += 5 + r.largo;
    }
    return registros;
}


// The pre-shared key as Python's hashlib and hmac compute it from the group key, nothing taken from
// the program: PBKDF2-HMAC-SHA256 with the program's salt and count, then HKDF-expand (one block)
// with the TLS label.
std::string Clave_Hex_Independiente(const std::string &llave)
{
    std::string programa =
        "import hmac,hashlib,sys\n"
        "k=sys.argv[1].encode()\n"
        "m=hashlib.pbkdf2_hmac('sha256',k,b'parlox-grupo-pbkdf2-v1',600000,32)\n"
        "print(hmac.new(m,b'parlox psk tls13'+bytes([1]),hashlib.sha256).hexdigest())\n";
    return Ejecutar("python3 -c " + Citar(programa) + " " + Citar(llave));
}

const std::string PRIORIDAD_RECETA = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+DHE-PSK";

// A GnuTLS command-line tool run by the shell with its output in a file; killed at the end of the
// scope, and by the kernel if this process dies first.
class Herramienta {
public:
    Herramienta(const std::string &orden, const std::string &salida) : fichero(salida)
    {
        std::string linea = "exec " + orden + " >" + Citar(salida) + " 2>&1";
        const char *argv[] = {"/bin/sh", "-c", linea.c_str(), NULL};
        GError *error = NULL;
        if (!g_spawn_async_with_pipes(NULL, (char **)argv, NULL, G_SPAWN_DO_NOT_REAP_CHILD, Morir_Con_Padre, NULL,
                                      &pid, &entrada, NULL, NULL, &error)) {
            ADD_FAILURE() << "no arranca " << orden << ": " << error->message;
            g_error_free(error);
        }
    }
    ~Herramienta()
    {
        Cerrar_Entrada();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
    }
    void Escribir(const std::string &texto) { ASSERT_EQ((ssize_t)texto.size(), write(entrada, texto.data(), texto.size())); }
    void Cerrar_Entrada()
    {
        if (entrada >= 0)
            close(entrada);
        entrada = -1;
    }
    std::string Salida() { return Leer_Fichero(fichero); }
    // Exit status once it ends within `ms`, else -1.
    int Esperar_Fin(int ms)
    {
        int estado = 0;
        bool fin = Hasta([&] { return waitpid(pid, &estado, WNOHANG) == pid; }, ms);
        if (!fin)
            return -1;
        pid = 0;
        return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128;
    }

private:
    static void Morir_Con_Padre(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }
    GPid pid = 0;
    int entrada = -1;
    std::string fichero;
};

// Steps one transport against a peer played by the test until it is done or fails, timing each
// step. The outcome, and the longest step in ms.
struct Resultado_Pasos {
    Paso_Negociacion paso;
    double paso_mas_largo_ms;
    double total_ms;
};
Resultado_Pasos Negociar_Solo(Transporte *t, std::int64_t limite, const std::function<void()> &entre_pasos = {})
{
    Resultado_Pasos r = {NEGOCIACION_QUIERE_LEER, 0, 0};
    std::int64_t inicio = Ahora_Us();
    // A bound of its own, so a step that never reports the deadline still ends the test.
    std::int64_t tope = limite + 3 * G_USEC_PER_SEC;
    while ((r.paso == NEGOCIACION_QUIERE_LEER || r.paso == NEGOCIACION_QUIERE_ESCRIBIR) && Ahora_Us() < tope) {
        std::int64_t antes = Ahora_Us();
        r.paso = Transporte_Negociar(t, limite);
        r.paso_mas_largo_ms = std::max(r.paso_mas_largo_ms, (Ahora_Us() - antes) / 1000.0);
        if (entre_pasos)
            entre_pasos();
        int sock = Transporte_Socket(t), listo;
        if (r.paso == NEGOCIACION_QUIERE_ESCRIBIR)
            Socket_Esperar_Escritura(&sock, &listo, 1, 20);
        else if (r.paso == NEGOCIACION_QUIERE_LEER)
            Socket_Esperar_Lectura(&sock, &listo, 1, 20);
    }
    r.total_ms = (Ahora_Us() - inicio) / 1000.0;
    return r;
}

// The ClientHello a connecting transport puts on the wire first.
std::string ClientHello()
{
    auto par = Par_Tcp();
    Transporte *t = Transporte_Cifrado(par.first, TRANSPORTE_CONECTA, Psk(LLAVE));
    Transporte_Negociar(t, Ahora_Us() + G_USEC_PER_SEC);
    char area[4096];
    int n = Socket_Recibir(par.second, area, sizeof area, 2000);
    Transporte_Cerrar(t);
    Socket_Cerrar(par.second);
    return n > 0 ? std::string(area, (size_t)n) : "";
}

TEST(Transporte, MismaLlaveHablanEnAmbosSentidosDentroDeTls13ConDhe)
{
    Enlace e(LLAVE, LLAVE);
    ASSERT_NE(nullptr, e.conecta);
    ASSERT_NE(nullptr, e.acepta);
    auto pasos = e.Negociar();
    ASSERT_EQ(NEGOCIACION_HECHA, pasos.first);
    ASSERT_EQ(NEGOCIACION_HECHA, pasos.second);
    for (Transporte *t : {e.conecta, e.acepta}) {
        char descripcion[64];
        Transporte_Describir(t, descripcion, sizeof descripcion);
        EXPECT_STREQ("TLS1.3 ECDHE-PSK", descripcion);
        EXPECT_EQ(1, Transporte_Es_Cifrado(t));
    }

    // Today's set-up and chat, unchanged inside: key and echo, nicks, lines both ways.
    struct Paso {
        bool desde_conecta;
        std::string texto;
    } guion[] = {
        {true, LLAVE},
        {false, LLAVE},
        {true, "ana"},
        {false, "\xc3\xb1o\xc3\xb1o"},
        {true, "hola"},
        {false, std::string("con\0cero", 8)},
        {true, std::string(255, 'z')},
        {false, "x"},
    };
    for (const Paso &p : guion) {
        Transporte *de = p.desde_conecta ? e.conecta : e.acepta;
        Transporte *a = p.desde_conecta ? e.acepta : e.conecta;
        ASSERT_EQ((int)p.texto.size(), Transporte_Enviar(de, p.texto.data(), p.texto.size(), 1000));
        e.Bombear();
        EXPECT_EQ(p.texto, Recibir_Uno(a)) << (p.desde_conecta ? "hacia el que acepta" : "hacia el que conecta");
    }
}

// The framed protocol is chosen only when both ends offer it; an older build on either end, or a
// plain link, leaves both on unframed text, and the handshake succeeds either way.
TEST(Transporte, ElProtocoloEnmarcadoSoloSiAmbosLoOfrecen)
{
    struct Caso {
        bool cifrado, alpn_conecta, alpn_acepta;
        int enmarcado;
    } casos[] = {
        {true, true, true, 1},
        {true, true, false, 0},
        {true, false, true, 0},
        {true, false, false, 0},
        {false, true, true, 0},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(testing::Message() << "cifrado " << c.cifrado << ", conecta ofrece " << c.alpn_conecta
                                        << ", acepta ofrece " << c.alpn_acepta);
        Enlace e(LLAVE, LLAVE, c.cifrado, c.alpn_conecta, c.alpn_acepta);
        ASSERT_NE(nullptr, e.conecta);
        ASSERT_NE(nullptr, e.acepta);
        if (c.cifrado) {
            auto pasos = e.Negociar();
            ASSERT_EQ(NEGOCIACION_HECHA, pasos.first);
            ASSERT_EQ(NEGOCIACION_HECHA, pasos.second);
        }
        EXPECT_EQ(c.enmarcado, Transporte_Enmarcado(e.conecta));
        EXPECT_EQ(c.enmarcado, Transporte_Enmarcado(e.acepta));
        // Texts cross the same way whichever was chosen.
        ASSERT_EQ(4, Transporte_Enviar(e.conecta, "hola", 4, 1000));
        e.Bombear();
        EXPECT_EQ("hola", Recibir_Uno(e.acepta));
    }
}

TEST(Transporte, ElCierreDelOtroExtremoSeLeeComoCierre)
{
    // With TLS's own close first, or the connection just going away (a copy that is killed).
    for (bool cierre_tls : {true, false}) {
        Enlace e(LLAVE, LLAVE);
        ASSERT_EQ(std::make_pair(NEGOCIACION_HECHA, NEGOCIACION_HECHA), e.Negociar());
        ASSERT_EQ(4, Transporte_Enviar(e.conecta, "hola", 4, 1000));
        if (!cierre_tls)
            Transporte_Descartar_Pendiente(e.conecta);
        Transporte_Cerrar(e.conecta);
        e.conecta = nullptr;
        e.Bombear();
        Socket_Cerrar(e.relevo_acepta);
        e.relevo_acepta = SOCKET_INVALIDO;
        // What came before the close is still read first.
        EXPECT_EQ("hola", Recibir_Uno(e.acepta)) << cierre_tls;
        EXPECT_EQ("<0>", Recibir_Uno(e.acepta)) << cierre_tls;
    }
}

TEST(Transporte, UnEnvioEsUnRegistro)
{
    Enlace e(LLAVE, LLAVE);
    ASSERT_EQ(std::make_pair(NEGOCIACION_HECHA, NEGOCIACION_HECHA), e.Negociar());
    size_t desde = e.de_conecta.size();

    const std::vector<std::string> textos = {"a", "hola", std::string(1023, 'b'), std::string(1024, 'c'),
                                             std::string(4000, 'd'), std::string(MAX_TEXTO_CIFRADO, 'e')};
    std::string recibido;
    for (const std::string &texto : textos)
        ASSERT_EQ((int)texto.size(), Transporte_Enviar(e.conecta, texto.data(), texto.size(), 1000));
    // Longer than a record holds: refused, nothing goes out.
    std::string largo(MAX_TEXTO_CIFRADO + 1, 'f');
    EXPECT_EQ(-1, Transporte_Enviar(e.conecta, largo.data(), largo.size(), 1000));
    EXPECT_EQ(EMSGSIZE, Transporte_Ultimo_Error());

    std::string todo;
    for (const std::string &texto : textos)
        todo += texto;
    for (int vueltas = 0; recibido.size() < todo.size() && vueltas < 1000; vueltas++) {
        e.Bombear();
        char area[MAX_RECEPCION];
        int n = Transporte_Recibir(e.acepta, area, sizeof area, 10);
        if (n > 0)
            recibido.append(area, (size_t)n);
    }
    EXPECT_EQ(todo, recibido);

    std::vector<Registro> registros = Registros(e.de_conecta, desde);
    ASSERT_EQ(textos.size(), registros.size());
    for (size_t i = 0; i < textos.size(); i++) {
        EXPECT_EQ(0x17, registros[i].tipo) << i;
        EXPECT_EQ(0x0303, registros[i].version) << i;
        // The text, its content type and the 16-byte tag: no padding, nothing split off.
        EXPECT_EQ(textos[i].size() + 17, registros[i].largo) << i;
    }
}

TEST(Transporte, LoQueQuedaDentroDeTlsSeLeeSinQueElSocketAvise)
{
    Enlace e(LLAVE, LLAVE);
    ASSERT_EQ(std::make_pair(NEGOCIACION_HECHA, NEGOCIACION_HECHA), e.Negociar());
    Transporte *conecta = e.conecta, *acepta = e.acepta;
    int sock = Transporte_Socket(acepta);

    std::string texto(5000, '\0');
    for (size_t i = 0; i < texto.size(); i++)
        texto[i] = (char)('a' + i % 26);
    ASSERT_EQ((int)texto.size(), Transporte_Enviar(conecta, texto.data(), texto.size(), 1000));
    e.Bombear();
    ASSERT_TRUE(Hasta([&] { return Legible(sock); }, 2000));

    // Ticks as the peer loop will run them: a receive when the socket is readable or TLS holds
    // plaintext; each takes at most 1024 bytes, however much is asked for.
    std::string recibido;
    std::vector<int> cuentas;
    for (int tick = 0; tick < 20 && recibido.size() < texto.size(); tick++) {
        bool legible = Legible(sock);
        bool pendiente = Transporte_Pendiente(acepta);
        if (tick > 0) {
            EXPECT_FALSE(legible) << "tick " << tick;  // the whole record left the socket at once
            EXPECT_TRUE(pendiente) << "tick " << tick;
        }
        if (!legible && !pendiente)
            break;
        char area[4096];
        int n = Transporte_Recibir(acepta, area, sizeof area, 0);
        ASSERT_GT(n, 0) << "tick " << tick;
        cuentas.push_back(n);
        recibido.append(area, (size_t)n);
    }
    EXPECT_EQ(texto, recibido);
    EXPECT_EQ((std::vector<int>{1024, 1024, 1024, 1024, 904}), cuentas);
    EXPECT_FALSE(Transporte_Pendiente(acepta));
    // A plain transport never has anything inside.
    Transporte *plano = Transporte_Plano(Socket_Crear());
    EXPECT_FALSE(Transporte_Pendiente(plano));
    Transporte_Cerrar(plano);
}

TEST(Transporte, LlaveDistintaFallaEnAmbosLadosComoLlaveIncorrecta)
{
    struct Caso {
        const char *caso;
        std::string llave_acepta;
        Paso_Negociacion esperado;
    } casos[] = {
        {"la misma llave", LLAVE, NEGOCIACION_HECHA},
        {"el ultimo caracter distinto", "Parlox_1.0.2", NEGOCIACION_LLAVE_INCORRECTA},
        {"el primer caracter distinto", "parlox_1.0.1", NEGOCIACION_LLAVE_INCORRECTA},
        {"otra llave entera", "abcdefghijkl", NEGOCIACION_LLAVE_INCORRECTA},
    };
    for (const Caso &c : casos) {
        Enlace e(LLAVE, c.llave_acepta);
        auto pasos = e.Negociar();
        EXPECT_EQ(c.esperado, pasos.first) << c.caso << ", el que conecta";
        EXPECT_EQ(c.esperado, pasos.second) << c.caso << ", el que acepta";
        // Neither key is ever on the wire, nor the key TLS uses.
        ASSERT_FALSE(e.de_conecta.empty()) << c.caso;
        ASSERT_FALSE(e.de_acepta.empty()) << c.caso;
        EXPECT_EQ('\x16', e.de_conecta[0]) << c.caso;
        for (const std::string &llave : {LLAVE, c.llave_acepta}) {
            for (const std::string &captura : {e.de_conecta, e.de_acepta}) {
                EXPECT_EQ(std::string::npos, captura.find(llave)) << c.caso;
                EXPECT_EQ(std::string::npos, captura.find(std::string((const char *)Psk(llave), 8))) << c.caso;
            }
        }
    }
}

TEST(Transporte, ElCableNoLlevaNiTextosNiLlave)
{
    Enlace e(LLAVE, LLAVE);
    ASSERT_EQ(std::make_pair(NEGOCIACION_HECHA, NEGOCIACION_HECHA), e.Negociar());
    const std::vector<std::string> textos = {LLAVE, "ana", "hola a todos", std::string(600, 'q')};
    for (const std::string &t : textos) {
        ASSERT_EQ((int)t.size(), Transporte_Enviar(e.conecta, t.data(), t.size(), 1000));
        ASSERT_EQ((int)t.size(), Transporte_Enviar(e.acepta, t.data(), t.size(), 1000));
        e.Bombear();
        // The capture is only worth something if the texts went through it.
        EXPECT_EQ(t, Recibir_Uno(e.acepta));
        EXPECT_EQ(t, Recibir_Uno(e.conecta));
    }
    for (const std::string &captura : {e.de_conecta, e.de_acepta}) {
        ASSERT_GT(captura.size(), 627u);  // more than all the texts
        for (const std::string &t : textos)
            EXPECT_EQ(std::string::npos, captura.find(t.substr(0, 12))) << t.substr(0, 12);
        EXPECT_EQ(std::string::npos, captura.find("hola")) << "hola";
        EXPECT_EQ(std::string::npos, captura.find("Parlox")) << "parte de la llave";
    }

    // The same run over plain transports shows the texts: the search can see them.
    Enlace plano(LLAVE, LLAVE, false);
    ASSERT_EQ(3, Transporte_Enviar(plano.conecta, "ana", 3, 1000));
    plano.Bombear();
    EXPECT_NE(std::string::npos, plano.de_conecta.find("ana"));
}

TEST(Transporte, InteroperaConElServidorYElClienteDeGnutls)
{
    std::string hex = Clave_Hex_Independiente(LLAVE);
    ASSERT_EQ(64u, hex.size()) << "python3 no calculo la clave: " << hex;
    std::string hex_llave_cruda = Hex(LLAVE);
    Directorio_Temporal dir;

    // gnutls-serv as the accepting end, the module connecting.
    struct Caso_Servidor {
        const char *caso;
        std::string clave_hex;
        Paso_Negociacion esperado;
    } servidores[] = {
        {"clave derivada", hex, NEGOCIACION_HECHA},
        {"la llave en crudo como clave", hex_llave_cruda, NEGOCIACION_LLAVE_INCORRECTA},
    };
    int puerto = 5556;
    for (const Caso_Servidor &c : servidores) {
        puerto++;
        Escribir_Fichero(dir.Fichero("psk.txt"), "parlox:" + c.clave_hex + "\n");
        std::string registro = dir.Fichero("serv-" + std::to_string(puerto) + ".log");
        Herramienta serv("gnutls-serv --echo -p " + std::to_string(puerto) + " --pskpasswd " +
                             Citar(dir.Fichero("psk.txt")) + " --priority " + Citar(PRIORIDAD_RECETA),
                         registro);
        ASSERT_TRUE(Hasta([&] { return Leer_Fichero(registro).find("listening on IPv4") != std::string::npos; }, 10000))
            << Leer_Fichero(registro);
        int sock = Socket_Crear();
        Direccion_IPv4 dir_serv = {LOOPBACK, (std::uint16_t)puerto};
        ASSERT_EQ(0, Socket_Conectar(sock, &dir_serv));
        Transporte *t = Transporte_Cifrado(sock, TRANSPORTE_CONECTA, Psk(LLAVE));
        Resultado_Pasos r = Negociar_Solo(t, Ahora_Us() + 5 * G_USEC_PER_SEC);
        EXPECT_EQ(c.esperado, r.paso) << c.caso;
        if (r.paso == NEGOCIACION_HECHA) {
            ASSERT_EQ(5, Transporte_Enviar(t, "hola\n", 5, 1000));
            EXPECT_EQ("hola\n", Recibir_Uno(t, 5000)) << c.caso << ": el eco";
            std::string visto = Leer_Fichero(registro);
            EXPECT_NE(std::string::npos, visto.find("Version: TLS1.3")) << visto;
            EXPECT_NE(std::string::npos, visto.find("Ephemeral EC Diffie-Hellman")) << visto;
        }
        Transporte_Cerrar(t);
    }

    // gnutls-cli as the connecting end, the module accepting: only TLS 1.3 with (EC)DHE is taken.
    struct Caso_Cliente {
        const char *caso;
        std::string clave_hex;
        std::string prioridad;
        Paso_Negociacion esperado;
    } clientes[] = {
        {"clave derivada, TLS 1.3 con ECDHE", hex, PRIORIDAD_RECETA, NEGOCIACION_HECHA},
        {"solo DHE de campo finito", hex, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+DHE-PSK:-GROUP-ALL:+GROUP-FFDHE2048",
         NEGOCIACION_HECHA},
        {"TLS 1.2 con PSK", hex, "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-PSK:+DHE-PSK:+PSK", NEGOCIACION_FALLIDA},
        {"TLS 1.3 con PSK sin DHE", hex, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+PSK", NEGOCIACION_FALLIDA},
        {"la llave en crudo como clave", hex_llave_cruda, PRIORIDAD_RECETA, NEGOCIACION_LLAVE_INCORRECTA},
    };
    Escucha escucha;
    ASSERT_GT(escucha.puerto, 0);
    for (const Caso_Cliente &c : clientes) {
        std::string registro = dir.Fichero("cli.log");
        Herramienta cli("gnutls-cli --verbose --pskusername parlox --pskkey " + c.clave_hex + " --priority " +
                            Citar(c.prioridad) + " -p " + std::to_string(escucha.puerto) + " 127.0.0.1",
                        registro);
        int sock = escucha.Aceptar(10000);
        ASSERT_NE(SOCKET_INVALIDO, sock) << c.caso;
        Transporte *t = Transporte_Cifrado(sock, TRANSPORTE_ACEPTA, Psk(LLAVE));
        Resultado_Pasos r = Negociar_Solo(t, Ahora_Us() + 5 * G_USEC_PER_SEC);
        EXPECT_EQ(c.esperado, r.paso) << c.caso;
        if (r.paso == NEGOCIACION_HECHA) {
            char descripcion[64];
            Transporte_Describir(t, descripcion, sizeof descripcion);
            EXPECT_EQ(std::string("TLS1.3 ") + (strstr(c.prioridad.c_str(), "ECDHE") ? "ECDHE-PSK" : "DHE-PSK"),
                      descripcion) << c.caso;
            cli.Escribir("hola\n");
            EXPECT_EQ("hola\n", Recibir_Uno(t, 5000)) << c.caso;
            ASSERT_EQ(6, Transporte_Enviar(t, "adios\n", 6, 1000));
        }
        Transporte_Cerrar(t);
        cli.Cerrar_Entrada();
        int estado = cli.Esperar_Fin(10000);
        std::string visto = cli.Salida();
        if (c.esperado == NEGOCIACION_HECHA) {
            EXPECT_NE(std::string::npos, visto.find("adios")) << c.caso << "\n" << visto;
            EXPECT_NE(std::string::npos, visto.find("PSK authentication")) << visto;
        } else {
            EXPECT_NE(0, estado) << c.caso << "\n" << visto;
            EXPECT_EQ(std::string::npos, visto.find("Handshake was completed")) << c.caso << "\n" << visto;
        }
    }
}

TEST(Transporte, UnPeerHostilNoRetieneLaNegociacion)
{
    std::string hello = ClientHello();
    ASSERT_GT(hello.size(), 100u);
    ASSERT_EQ('\x16', hello[0]);

    enum Papel_Peer { PEER_CONECTA, PEER_ACEPTA };
    struct Caso {
        const char *caso;
        Papel_Peer peer;
        std::string envia;
        enum { SIGUE, CIERRA, CORTA } luego;
        Paso_Negociacion esperado;
    } casos[] = {
        {"no dice nada", PEER_CONECTA, "", Caso::SIGUE, NEGOCIACION_TIEMPO_AGOTADO},
        {"se para a mitad del ClientHello", PEER_CONECTA, hello.substr(0, hello.size() / 2), Caso::SIGUE,
         NEGOCIACION_TIEMPO_AGOTADO},
        {"ClientHello cortado y cierra", PEER_CONECTA, hello.substr(0, hello.size() / 2), Caso::CIERRA,
         NEGOCIACION_CERRADA},
        {"un mensaje que anuncia 8 MB y no llega", PEER_CONECTA,
         std::string("\x16\x03\x01\x00\x10", 5) + std::string(16, '\x7f'), Caso::SIGUE, NEGOCIACION_TIEMPO_AGOTADO},
        {"un mensaje de tipo desconocido", PEER_CONECTA,
         std::string("\x16\x03\x01\x00\x10\x7f\x00\x00\x0c", 9) + std::string(12, '\x7f'), Caso::SIGUE,
         NEGOCIACION_FALLIDA},
        {"registro que dice medir 64 KB", PEER_CONECTA, std::string("\x16\x03\x01\xff\xff", 5), Caso::SIGUE,
         NEGOCIACION_FALLIDA},
        {"la llave en claro", PEER_CONECTA, LLAVE, Caso::SIGUE, NEGOCIACION_FALLIDA},
        {"acepta y calla", PEER_ACEPTA, "", Caso::SIGUE, NEGOCIACION_TIEMPO_AGOTADO},
        {"una copia sin TLS: lee la llave y cierra", PEER_ACEPTA, "", Caso::CORTA, NEGOCIACION_CERRADA},
        {"contesta con la llave en claro", PEER_ACEPTA, LLAVE, Caso::SIGUE, NEGOCIACION_FALLIDA},
        {"contesta con su propio ClientHello", PEER_ACEPTA, hello, Caso::SIGUE, NEGOCIACION_FALLIDA},
    };
    const int LIMITE_MS = 1500;
    for (const Caso &c : casos) {
        Peer_Guionizado peer;
        Escucha escucha;
        int sock;
        Papel_Transporte papel;
        if (c.peer == PEER_CONECTA) {
            ASSERT_TRUE(peer.Conectar(escucha.puerto));
            sock = escucha.Aceptar(2000);
            papel = TRANSPORTE_ACEPTA;
        } else {
            ASSERT_TRUE(peer.Escuchar(0));
            sock = Socket_Crear();
            Direccion_IPv4 dir = {LOOPBACK, (std::uint16_t)peer.Puerto_Escucha()};
            ASSERT_EQ(0, Socket_Conectar(sock, &dir));
            ASSERT_TRUE(peer.Aceptar(2000));
            papel = TRANSPORTE_CONECTA;
        }
        ASSERT_NE(SOCKET_INVALIDO, sock);
        Transporte *t = Transporte_Cifrado(sock, papel, Psk(LLAVE));
        bool hecho = false;
        // The peer plays its part between the module's steps, on this same thread.
        auto guion = [&] {
            if (hecho)
                return;
            hecho = true;
            if (c.peer == PEER_ACEPTA)
                peer.Recibir(LONG_LLAVE, 2000);  // what a plain copy reads as the key
            if (!c.envia.empty())
                peer.Enviar(c.envia);
            if (c.luego == Caso::CIERRA)
                shutdown(peer.Socket(), SHUT_WR);
            if (c.luego == Caso::CORTA)
                peer.Cerrar();
        };
        std::int64_t limite = Ahora_Us() + LIMITE_MS * 1000;
        Resultado_Pasos r = Negociar_Solo(t, limite, guion);
        EXPECT_EQ(c.esperado, r.paso) << c.caso;
        // No step waits for the peer: each returns at once (the bound leaves room for a busy
        // machine, far below the deadline), and the whole ends by the deadline.
        EXPECT_LT(r.paso_mas_largo_ms, 400.0) << c.caso;
        EXPECT_LT(r.total_ms, LIMITE_MS + 1000.0) << c.caso;
        Transporte_Cerrar(t);
    }
}

TEST(Transporte, ElPrimerByteDistingueTlsDeLaLlavePlana)
{
    std::string hello = ClientHello();
    ASSERT_FALSE(hello.empty());
    enum Accion { ENVIAR, NADA, CERRAR, CORTAR };
    struct Caso {
        const char *caso;
        Accion accion;
        std::string bytes;
        Entrante esperado;
    } casos[] = {
        {"la llave plana", ENVIAR, LLAVE, ENTRANTE_PLANO},
        {"un ClientHello", ENVIAR, hello, ENTRANTE_CIFRADO},
        {"solo el primer byte de un registro", ENVIAR, "\x16", ENTRANTE_CIFRADO},
        {"nada todavia", NADA, "", ENTRANTE_SIN_DATOS},
        {"cerrada sin un byte", CERRAR, "", ENTRANTE_CERRADO},
        {"cortada sin un byte", CORTAR, "", ENTRANTE_CERRADO},
    };
    for (const Caso &c : casos) {
        Peer_Guionizado peer;
        Escucha escucha;
        ASSERT_TRUE(peer.Conectar(escucha.puerto));
        int sock = escucha.Aceptar(2000);
        ASSERT_NE(SOCKET_INVALIDO, sock);
        if (c.accion == ENVIAR) {
            ASSERT_TRUE(peer.Enviar(c.bytes));
        }
        if (c.accion == CERRAR)
            peer.Cerrar();
        if (c.accion == CORTAR)
            peer.Cortar();
        if (c.accion != NADA) {
            ASSERT_TRUE(Hasta([&] { return Legible(sock); }, 2000)) << c.caso;
        }
        EXPECT_EQ(c.esperado, Transporte_Mirar_Entrante(sock)) << c.caso;
        // Looking takes nothing: every byte is still there for the transport that follows.
        if (c.accion == ENVIAR) {
            char area[4096];
            EXPECT_EQ((int)c.bytes.size(), Socket_Recibir(sock, area, sizeof area, 1000)) << c.caso;
        }
        Socket_Cerrar(sock);
    }

    // Every byte a plain key can start with is printable, and none of them is taken for TLS.
    for (int byte = 0x20; byte < 0x7f; byte++) {
        Peer_Guionizado peer;
        Escucha escucha;
        ASSERT_TRUE(peer.Conectar(escucha.puerto));
        int sock = escucha.Aceptar(2000);
        ASSERT_TRUE(peer.Enviar(std::string(1, (char)byte)));
        ASSERT_TRUE(Hasta([&] { return Legible(sock); }, 2000));
        EXPECT_EQ(ENTRANTE_PLANO, Transporte_Mirar_Entrante(sock)) << byte;
        Socket_Cerrar(sock);
    }
}

TEST(Transporte, UnTextoQueNoCabeSeTerminaMasTardeEntero)
{
    for (bool cifrado : {true, false}) {
        const char *caso = cifrado ? "cifrado" : "plano";
        Enlace e(LLAVE, LLAVE, cifrado);
        ASSERT_EQ(std::make_pair(NEGOCIACION_HECHA, NEGOCIACION_HECHA), e.Negociar()) << caso;
        size_t desde = e.de_conecta.size();

        // The relay stops moving bytes: texts pile up until one does not all go out in the wait.
        std::string enviado;
        int textos = 0;
        int errores[1] = {0};
        std::int64_t inicio = Ahora_Us();
        while (errores[0] == 0 && textos < 10000) {
            std::string texto(12000, (char)('A' + textos % 26));
            Transporte_Enviar_Varios(&e.conecta, errores, 1, texto.data(), texto.size(), 50);
            enviado += texto;
            textos++;
        }
        ASSERT_EQ(SOCKET_TIEMPO_AGOTADO, errores[0]) << caso;
        EXPECT_LT((Ahora_Us() - inicio) / 1000.0, 5000.0) << caso;  // a wait of 50 ms, not the peer's pace
        EXPECT_TRUE(Transporte_Envio_Pendiente(e.conecta)) << caso;
        // Another text while one waits goes out behind it (all of it, if the socket has made room).
        std::string ultimo = "fin";
        Transporte_Enviar_Varios(&e.conecta, errores, 1, ultimo.data(), ultimo.size(), 0);
        EXPECT_TRUE(errores[0] == SOCKET_TIEMPO_AGOTADO || errores[0] == 0) << caso << ": " << errores[0];
        enviado += ultimo;
        textos++;

        // The relay and the receiver go on, and the sender finishes from its ticks.
        std::string recibido;
        for (int vueltas = 0; recibido.size() < enviado.size() && vueltas < 20000; vueltas++) {
            if (Transporte_Envio_Pendiente(e.conecta) && Transporte_Seguir_Envio(e.conecta) != 0) {
                ASSERT_EQ(EAGAIN, Transporte_Ultimo_Error()) << caso;
            }
            e.Bombear();
            char area[MAX_RECEPCION];
            int n;
            while ((n = Transporte_Recibir(e.acepta, area, sizeof area, 0)) > 0)
                recibido.append(area, (size_t)n);
            int socks[] = {e.relevo_conecta, e.relevo_acepta, Transporte_Socket(e.acepta)};
            int listos[3];
            if (!Transporte_Envio_Pendiente(e.conecta))
                Socket_Esperar_Lectura(socks, listos, 3, 10);
        }
        EXPECT_FALSE(Transporte_Envio_Pendiente(e.conecta)) << caso;
        ASSERT_EQ(enviado.size(), recibido.size()) << caso;
        EXPECT_TRUE(enviado == recibido) << caso;
        if (cifrado) {
            EXPECT_EQ((size_t)textos, Registros(e.de_conecta, desde).size()) << caso;
        }
    }
}

}  // namespace
