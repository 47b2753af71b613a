// What stdout.txt says of what came from the network, and who may read it: the escaping, masking
// and per-address pause on their own, then the built program: its diagnostic files readable by
// the user alone, a wrong key received over a real socket shown masked with its control bytes
// escaped, a flood of wrong keys from one address told once, and a crafted nick unable to forge a
// line.
#include "registro.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "configuracion.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"
#include "sonda.hpp"

namespace {

// ---- The helpers ----

TEST(Registro, EscapaLoQueRomperiaOFalsificariaUnaLinea)
{
    struct Caso {
        const char *que;
        std::string texto;
        size_t tam;
        std::string visto;
    } casos[] = {
        {"plain", "Ana", 64, "Ana"},
        {"a line break", "Eve\nConexion con Ana establecida", 64, "Eve\\x0aConexion con Ana establecida"},
        {"carriage return and escape sequence", "a\r\x1b[31mb", 64, "a\\x0d\\x1b[31mb"},
        {"delete", "a\x7f", 64, "a\\x7f"},
        {"a zero byte inside", std::string("a\0b", 3), 64, "a\\x00b"},
        {"a backslash cannot pass for an escape", "a\\x0a", 64, "a\\\\x0a"},
        {"UTF-8 stays", "Begoña ñ €", 64, "Begoña ñ €"},
        {"bytes that are no character", "Jos\xe9 \xff", 64, "Jos\\xe9 \\xff"},
        {"a C1 control", "a\xc2\x85" "b", 64, "a\\xc2\\x85b"},
        {"a bidirectional override", "a\xe2\x80\xae" "b", 64, "a\\xe2\\x80\\xaeb"},
        {"a line separator", "a\xe2\x80\xa8" "b", 64, "a\\xe2\\x80\\xa8b"},
        {"cut before an escape that does not fit", "ab\ncd", 5, "ab"},
        {"cut before a character that does not fit", "añ", 3, "a"},
        {"nothing fits", "a", 1, ""},
    };
    for (const Caso &c : casos) {
        std::vector<char> area(c.tam, 'X');
        EXPECT_EQ(c.visto, Registro_Escapar(c.texto.data(), c.texto.size(), area.data(), c.tam)) << c.que;
    }
    char area[TAM_TEXTO_REGISTRO];
    EXPECT_STREQ("Eve\\x0a", Registro_Texto("Eve\n", area, sizeof area));
    // A whole nick of the peer table fits with every byte escaped.
    std::string peor(99, '\n');
    EXPECT_EQ(4 * 99u, strlen(Registro_Texto(peor.c_str(), area, sizeof area)));
}

TEST(Registro, UnaLlaveSeMuestraPorSusDosPrimerosCaracteres)
{
    struct Caso {
        const char *que;
        std::string llave;
        std::string visto;
    } casos[] = {
        {"a typo of the built-in key", "Parlox_1.0.2", "Pa**********"},
        {"a control byte first", "\x01" "bSECRETO_XY", "\\x01b**********"},
        {"a line break second", "a\nSECRETO_XY", "a\\x0a**********"},
        {"short", "P", "P"},
        {"empty", "", ""},
    };
    for (const Caso &c : casos) {
        char area[64];
        EXPECT_EQ(c.visto, Registro_Llave(c.llave.data(), c.llave.size(), area, sizeof area)) << c.que;
    }
}

TEST(Registro, UnaLineaPorDireccionCadaMinuto)
{
    const std::int64_t s = G_USEC_PER_SEC, inicio = 1000 * s;
    struct Paso {
        const char *ip;
        std::int64_t cuando;
        int permitida;
    } pasos[] = {
        {"10.0.0.1", inicio, 1},
        {"10.0.0.1", inicio + 1 * s, 0},
        {"10.0.0.2", inicio + 1 * s, 1},  // each address has its own pause
        {"10.0.0.1", inicio + 59 * s, 0},
        {"10.0.0.1", inicio + 60 * s, 1},
        {"10.0.0.1", inicio + 61 * s, 0},  // counted from the last line written
        {"10.0.0.2", inicio + 61 * s, 1},
    };
    Registro_Olvidar_Direcciones();
    for (const Paso &p : pasos)
        EXPECT_EQ(p.permitida, Registro_Permitir_Llave(p.ip, p.cuando)) << p.ip << " at " << (p.cuando - inicio) / s;

    // Past the addresses it remembers, nothing more is written until a pause ends.
    Registro_Olvidar_Direcciones();
    for (int i = 0; i < MAX_DIRECCIONES_REGISTRO; i++)
        ASSERT_EQ(1, Registro_Permitir_Llave(("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), inicio));
    EXPECT_EQ(0, Registro_Permitir_Llave("10.2.0.1", inicio + 30 * s));
    EXPECT_EQ(1, Registro_Permitir_Llave("10.2.0.1", inicio + 60 * s));
}

// ---- The built program ----

class Registro_Programa : public testing::Test {
protected:
    Directorio_Temporal home, trabajo;
    std::unique_ptr<Programa> parlox;

    std::string Salida() const { return Leer_Fichero(trabajo.Fichero("stdout.txt")); }
    void Arrancar()
    {
        Escribir_Fichero(home.Fichero(".parlox.conf"), "NOMBRE \"victima\"\n");
        parlox = std::make_unique<Programa>(home.Ruta(), trabajo.Ruta());
        ASSERT_NE(parlox->Esperar_Ventana(), 0ul) << "the main window did not appear";
    }
};

int Modo(const std::string &ruta)
{
    struct stat st;
    return stat(ruta.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// With no mask of the process's own, the mode a file gets is the one the program asks for.
TEST_F(Registro_Programa, LosFicherosDeDiagnosticoNacenSoloParaElUsuarioYLosQueHayConservanSuModo)
{
    struct Caso {
        const char *que;
        int antes;  // -1: no file yet
        int despues;
    } casos[] = {
        {"made at start", -1, 0600},
        {"already there, 0644", 0644, 0644},
    };
    mode_t mascara = umask(0);
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Directorio_Temporal home_caso, trabajo_caso;
        for (const char *nombre : {"stdout.txt", "stderr.txt"})
            if (c.antes >= 0) {
                Escribir_Fichero(trabajo_caso.Fichero(nombre), "restos\n");
                ASSERT_EQ(0, chmod(trabajo_caso.Fichero(nombre).c_str(), c.antes));
            }
        Programa programa(home_caso.Ruta(), trabajo_caso.Ruta());
        ASSERT_NE(programa.Esperar_Ventana(), 0ul);
        for (const char *nombre : {"stdout.txt", "stderr.txt"}) {
            EXPECT_EQ(c.despues, Modo(trabajo_caso.Fichero(nombre))) << nombre;
            EXPECT_EQ(std::string::npos, Leer_Fichero(trabajo_caso.Fichero(nombre)).find("restos")) << nombre;
        }
        programa.Teclas("ctrl+q");
        EXPECT_EQ(0, programa.Esperar_Salida());
    }
    umask(mascara);
}

// A connection to the program's port from `origen` (a loopback address) that sends `bytes` and
// waits for the program to close it: true when it did within 5 s.
bool Enviar_Y_Esperar_Cierre(const char *origen, const std::string &bytes)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in desde = {}, hacia = {};
    desde.sin_family = hacia.sin_family = AF_INET;
    inet_pton(AF_INET, origen, &desde.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &hacia.sin_addr);
    hacia.sin_port = htons(PUERTO_PRUEBA);
    bool cerrado = false;
    if (bind(s, (sockaddr *)&desde, sizeof desde) == 0 && connect(s, (sockaddr *)&hacia, sizeof hacia) == 0 &&
        send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size()) {
        timeval espera = {5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
        char c;
        cerrado = recv(s, &c, 1, 0) == 0;
    }
    close(s);
    return cerrado;
}

TEST_F(Registro_Programa, UnaLlaveAjenaSeVeEnmascaradaYEscapadaUnaVezPorDireccionYMinuto)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar());
    const std::string linea = "Llave incorrecta, cont \\x01b**********\n";
    ASSERT_TRUE(Enviar_Y_Esperar_Cierre("127.0.0.1", "\x01" "bSECRET\nXYZ"));
    ASSERT_TRUE(Hasta([&] { return Salida().find("Llave incorrecta") != std::string::npos; }, 3000)) << Salida();
    EXPECT_NE(std::string::npos, Salida().find(linea)) << Salida();
    EXPECT_EQ(std::string::npos, Salida().find("SECRET")) << "the rest of the key was written";

    // A flood from the same address, short keys among them: not one line more.
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(Enviar_Y_Esperar_Cierre("127.0.0.1", i % 4 ? "Xy_otra_" + std::to_string(1000 + i) : "corta"))
            << i;
    // Another address is told of on its own.
    ASSERT_TRUE(Enviar_Y_Esperar_Cierre("127.0.0.2", "Zz_de_otra_0"));
    EXPECT_TRUE(Hasta([&] { return Contar(Salida(), "Llave incorrecta") == 2; }, 3000)) << Salida();
    std::string salida = Salida();
    EXPECT_EQ(1, Contar(salida, linea)) << salida;
    EXPECT_EQ(1, Contar(salida, "Llave incorrecta, cont Zz**********\n")) << salida;
    EXPECT_EQ(2, Contar(salida, "Llave incorrecta")) << salida;
    for (const char *resto : {"_otra_", "_de_otra_"})
        EXPECT_EQ(std::string::npos, salida.find(resto)) << salida;
}

TEST_F(Registro_Programa, UnNickConControlesNoFalsificaLineas)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar());
    const std::string nick = "Eve\nConexion con Admin establecida\x1b[2K";
    {
        Peer_Guionizado peer;
        Saludo s = peer.Saludo_Entrante(LLAVE_HANDSHAKE, nick);
        ASSERT_EQ(LLAVE_HANDSHAKE, s.llave.datos) << Salida();
        ASSERT_TRUE(Hasta([&] { return Salida().find("Conexion con Eve") != std::string::npos; }, 3000)) << Salida();
    }
    // The peer gone: its loss is logged with the same nick.
    ASSERT_TRUE(Hasta([&] { return Salida().find("Fallo o cierre de conexion de Eve") != std::string::npos; }, 5000))
        << Salida();
    const std::string visto = "Eve\\x0aConexion con Admin establecida\\x1b[2K";
    std::string salida = Salida();
    EXPECT_NE(std::string::npos, salida.find("Conexion con " + visto + " establecida\n")) << salida;
    EXPECT_NE(std::string::npos, salida.find("Fallo o cierre de conexion de " + visto + "\n")) << salida;
    for (const std::string &l : Lineas(salida))
        EXPECT_NE(0u, l.rfind("Conexion con Admin", 0)) << "a forged line: " << l;
    EXPECT_EQ(std::string::npos, salida.find('\x1b'));
}

}  // namespace
