// The built program driven as a user drives it: real windows under the test display, keys and clicks
// through X, a scripted peer and a second real copy over loopback. What it shows is read from its
// stdout.txt, from what peers receive, and from the conversation copied to the clipboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "configuracion.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"

using namespace std::chrono_literals;

static const std::string LLAVE(LLAVE_HANDSHAKE);
static const std::string AUSENTE = "Estoy fuera...";

// Polls `condicion` every 100 ms; a bound that only proves the wait ends.
static bool Hasta(const std::function<bool()> &condicion, int ms = 5000)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (condicion())
            return true;
        if (std::chrono::steady_clock::now() >= fin)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

// One copy of the program with its own HOME and working directory, kept across restarts.
struct Copia {
    Directorio_Temporal home, trabajo;
    std::unique_ptr<Programa> programa;
    unsigned long principal = 0;
    int ancho = 0, alto = 0;  // of the main window's inside

    // Starts it and places its main window at (x, y), so two copies do not hide each other.
    bool Arrancar(int x = 40, int y = 40)
    {
        programa = std::make_unique<Programa>(home.Ruta(), trabajo.Ruta());
        principal = programa->Esperar_Ventana();
        if (principal == 0)
            return false;
        programa->Mover(x, y);
        programa->Tamanho(&ancho, &alto);
        return true;
    }
    // A mapped window of the program other than the main one (a dialog), 0 if none comes.
    unsigned long Esperar_Dialogo(int ms = 3000)
    {
        unsigned long dialogo = 0;
        Hasta([&] {
            for (unsigned long id : P().Ventanas_Visibles())
                if (id != principal)
                    dialogo = id;
            return dialogo != 0;
        }, ms);
        return dialogo;
    }
    Programa &P() { return *programa; }
    std::string Salida() { return Leer_Fichero(trabajo.Fichero("stdout.txt")); }
    bool Sale(const std::string &texto, int ms = 5000)
    {
        return Hasta([&] { return Salida().find(texto) != std::string::npos; }, ms);
    }
    bool Sin_Escucha() { return Salida().find("Fallo enlazando") != std::string::npos; }

    // Points of the main window's layout: the conversation and the input line on the left, the peer
    // list and its buttons in the right pane (under the logo and "Preferencias").
    int Derecha() const { return ancho - 75; }

    std::string Conversacion() { return P().Copiar_Todo(150, alto / 2); }
    bool Conversacion_Muestra(const std::string &texto)
    {
        return Hasta([&] { return Conversacion().find(texto) != std::string::npos; });
    }
    void Decir(const std::string &linea)
    {
        P().Clic(150, alto - 12);
        P().Escribir(linea);
        P().Teclas("Return");
    }
    // Selects the first row of the peer list and presses "Eliminar peer".
    void Eliminar_Primer_Peer()
    {
        P().Clic(Derecha(), 122);
        P().Clic(Derecha(), alto - 14);
    }
    // "Modos" from the keyboard: F10 opens the menu bar, Right opens "Modos" with nothing selected,
    // Down selects "Normal", a second Down "Fuera".
    void Elegir_Modo(bool fuera)
    {
        P().Teclas(std::string("--delay 300 F10 Right Down ") + (fuera ? "Down " : "") + "Return");
    }

    // "Añadir Peer" opens the contact book; its id, 0 when it does not appear.
    unsigned long Abrir_Agenda()
    {
        P().Clic(Derecha(), alto - 44);
        return P().Esperar_Ventana_Titulo("^Agenda$");
    }
    // In the contact book (focus on its first button, "Añadir"): a new contact through its window.
    bool Anhadir_Contacto(unsigned long agenda, const std::string &ip, const std::string &nick)
    {
        Teclas_En(agenda, "Return");
        unsigned long anhadir = P().Esperar_Ventana_Titulo("adir Peer$");
        if (anhadir == 0)
            return false;
        // The focus starts in the IP entry; Tab leads to the nick, then to "Cancelar" and "Aceptar".
        Escribir_En(anhadir, ip);
        Teclas_En(anhadir, "Tab");
        Escribir_En(anhadir, nick);
        Teclas_En(anhadir, "Tab Tab Return");
        return Hasta([&] { return P().Esperar_Ventana_Titulo("adir Peer$", 0) == 0; }, 3000);
    }
    // Clicks the contact book's row `fila` (rows 25 pixels high under its "Añadir" and "Eliminar"),
    // then Tab leads from the list to "Conectar".
    void Conectar_Contacto(unsigned long agenda, int fila)
    {
        Clic_En(agenda, 60, 111 + 25 * fila);
        Teclas_En(agenda, "Tab Return");
    }
};

class Como_Usuario : public testing::Test {
protected:
    Copia primera, segunda;
    bool capturada = false;

    // The test's last screen, taken while the copies still run: before a test quits them, or else
    // at its end.
    void Captura_Final()
    {
        std::string nombre = testing::UnitTest::GetInstance()->current_test_info()->name();
        EXPECT_TRUE(Capturar_Pantalla("e2e-" + nombre));
        capturada = true;
    }
    void TearDown() override
    {
        if (!capturada)
            Captura_Final();
    }

    // The first copy, listening, with the nick "ana".
    void Arrancar_Primera()
    {
        Escribir_Fichero(primera.home.Fichero(".parlox.conf"), "NOMBRE \"ana\"\n");
        ASSERT_TRUE(primera.Arrancar(20, 20)) << "the main window did not appear";
        if (primera.Sin_Escucha())
            GTEST_SKIP() << "port 64000 is held by another program on this machine";
    }

    // A second copy, which cannot listen, connects to the first through its contact book.
    void Conectar_Segunda()
    {
        ASSERT_TRUE(segunda.Arrancar(660, 20));
        ASSERT_TRUE(segunda.Sale("Fallo enlazando el socket de escucha\n"));
        // It says so in a dialog, which OK closes.
        unsigned long dialogo = segunda.Esperar_Dialogo();
        ASSERT_NE(dialogo, 0ul) << "no dialog about the listening socket";
        Teclas_En(dialogo, "Return");
        ASSERT_TRUE(Hasta([&] { return segunda.Esperar_Dialogo(0) == 0; }, 3000)) << "the dialog stays";
        unsigned long agenda = segunda.Abrir_Agenda();
        ASSERT_NE(agenda, 0ul) << "the contact book did not open";
        ASSERT_TRUE(segunda.Anhadir_Contacto(agenda, "127.0.0.1", "primera"));
        segunda.Conectar_Contacto(agenda, 0);
        // The nick a copy shows is the one the other end sends, not the contact's.
        ASSERT_TRUE(segunda.Sale("Conexion con ana establecida\n")) << segunda.Salida();
        ASSERT_TRUE(primera.Sale("Conexion con Invitado establecida\n")) << primera.Salida();
        EXPECT_TRUE(Hasta([&] { return segunda.P().Esperar_Ventana_Titulo("^Agenda$", 0) == 0; }))
            << "the contact book stays open after connecting";
    }
};

TEST_F(Como_Usuario, FirstRunShowsTheWindowSendsTheHostNameAndTheNextStartReadsTheSavedFile)
{
    ASSERT_TRUE(primera.Arrancar());
    EXPECT_EQ(access(primera.trabajo.Fichero("stdout.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access(primera.trabajo.Fichero("stderr.txt").c_str(), F_OK), 0);
    if (primera.Sin_Escucha())
        GTEST_SKIP() << "port 64000 is held by another program on this machine";

    // Without a configuration file the nick is the host name.
    char equipo[256] = "";
    ASSERT_EQ(gethostname(equipo, sizeof equipo - 1), 0);
    Peer_Guionizado peer;
    Saludo saludo = peer.Saludo_Entrante(LLAVE, "pepe");
    EXPECT_EQ(saludo.llave.datos, LLAVE);
    EXPECT_EQ(saludo.nick.datos, std::string(equipo).substr(0, MAX_LONG_NOMBRE));
    EXPECT_TRUE(primera.Sale("Conexion con pepe establecida\n"));
    std::string errores = Leer_Fichero(primera.trabajo.Fichero("stderr.txt"));
    EXPECT_EQ(errores.find("CRITICAL"), std::string::npos) << errores;
    EXPECT_EQ(errores.find("Widget not found"), std::string::npos) << errores;

    primera.P().Teclas("ctrl+q");
    ASSERT_EQ(primera.P().Esperar_Salida(), 0);
    ASSERT_NE(primera.Salida().find("Guardando configuracion"), std::string::npos);

    // The second start reads the file the first one wrote, into a fresh stdout.txt.
    ASSERT_TRUE(primera.Arrancar());
    ASSERT_TRUE(primera.Sale("Abriendo configuracion"));
    std::string salida = primera.Salida();
    EXPECT_EQ(salida.find("Guardando configuracion"), std::string::npos) << "stdout.txt not truncated";
    EXPECT_EQ(salida.find("Fallo abriendo configuracion"), std::string::npos) << salida;
    Captura_Final();
    primera.P().Teclas("ctrl+q");
    EXPECT_EQ(primera.P().Esperar_Salida(), 0);
}

TEST_F(Como_Usuario, TypicalMessageBothWays)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    if (IsSkipped())
        return;
    Peer_Guionizado peer;
    Saludo saludo = peer.Saludo_Entrante(LLAVE, "pepe");
    ASSERT_EQ(saludo.nick.datos, "ana");
    ASSERT_TRUE(primera.Sale("Conexion con pepe establecida\n"));

    ASSERT_TRUE(peer.Enviar("hola"));
    EXPECT_TRUE(primera.Conversacion_Muestra("<pepe>: hola\n")) << primera.Conversacion();

    // The typed line goes out as its bytes alone: no terminator, no line break, no nick.
    primera.Decir("buenos dias a todos");
    EXPECT_EQ(peer.Recibir_Todo(19, 3000), "buenos dias a todos");
    EXPECT_EQ(peer.Recibir(100, 1200).resultado, -1) << "more bytes followed the line";
    EXPECT_TRUE(primera.Conversacion_Muestra("<ana>: buenos dias a todos\n")) << primera.Conversacion();
}

TEST_F(Como_Usuario, AwayModeFromTheMenuAnswersTextsNamingTheNick)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    if (IsSkipped())
        return;
    Peer_Guionizado peer;
    ASSERT_EQ(peer.Saludo_Entrante(LLAVE, "pepe").nick.datos, "ana");
    ASSERT_TRUE(primera.Sale("Conexion con pepe establecida\n"));

    struct Caso {
        int modo;  // -1 unchanged, 0 "Normal", 1 "Fuera"
        const char *texto;
        bool contesta;
    } casos[] = {
        {-1, "hola ana", false},       // normal mode: no answer
        {1, "que tal, pepe?", false},  // away, but the text does not name ana
        {-1, "ana, estas?", true},
        {-1, "hola susana", true},     // the nick inside a word still counts
        {-1, "ANA!", false},           // but only with its exact case
        {0, "ana?", false},            // back to normal
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.texto);
        if (caso.modo >= 0)
            primera.Elegir_Modo(caso.modo == 1);
        ASSERT_TRUE(peer.Enviar(caso.texto));
        if (caso.contesta) {
            EXPECT_EQ(peer.Recibir_Todo(AUSENTE.size(), 3000), AUSENTE);
        } else {
            Recepcion r = peer.Recibir(100, 1500);  // three ticks
            EXPECT_EQ(r.resultado, -1) << r.datos;
        }
    }
    EXPECT_TRUE(primera.Conversacion_Muestra("<ana>: " + AUSENTE + "\n"));
}

TEST_F(Como_Usuario, TwoCopiesTalkThroughTheContactBook)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(Conectar_Segunda());

    segunda.Decir("hola desde la segunda");
    EXPECT_TRUE(primera.Conversacion_Muestra("<Invitado>: hola desde la segunda\n")) << primera.Conversacion();
    primera.Decir("hola invitado");
    EXPECT_TRUE(segunda.Conversacion_Muestra("<ana>: hola invitado\n")) << segunda.Conversacion();
    EXPECT_NE(segunda.Conversacion().find("Conectado con ana."), std::string::npos);
    Capturar_Pantalla("e2e-TwoCopiesTalkThroughTheContactBook-conectadas");

    // The first row of the first copy's peer list is the second copy.
    primera.Eliminar_Primer_Peer();
    EXPECT_TRUE(primera.Sale("Desconectando a Invitado\n")) << primera.Salida();
    EXPECT_TRUE(segunda.Sale("Fallo o cierre de conexion de ana\n")) << segunda.Salida();
}

TEST_F(Como_Usuario, APeerThatQuitsIsLoggedAndLeavesTheList)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(Conectar_Segunda());

    segunda.P().Teclas("ctrl+q");
    ASSERT_EQ(segunda.P().Esperar_Salida(), 0);
    EXPECT_TRUE(primera.Sale("Fallo o cierre de conexion de Invitado\n")) << primera.Salida();
    EXPECT_TRUE(primera.Conversacion_Muestra("Perdida conexion con Invitado.")) << primera.Conversacion();

    // The list is empty: pressing "Eliminar peer" over its first row finds nobody.
    primera.Eliminar_Primer_Peer();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(primera.Salida().find("Desconectando"), std::string::npos) << primera.Salida();
}

TEST_F(Como_Usuario, ContactsAddedInTheWindowsAreSavedAtQuitAndLoadedAtStart)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    if (IsSkipped())
        return;
    ASSERT_TRUE(segunda.Arrancar(660, 20));
    unsigned long agenda = segunda.Abrir_Agenda();
    ASSERT_NE(agenda, 0ul);
    // A mistyped address is kept as typed; connecting to it fails without any traffic.
    ASSERT_TRUE(segunda.Anhadir_Contacto(agenda, "127.0.0.256", "luis"));
    ASSERT_TRUE(segunda.Anhadir_Contacto(agenda, "127.0.0.1", "primera"));
    Teclas_En(agenda, "alt+F4");

    segunda.P().Teclas("ctrl+q");
    ASSERT_EQ(segunda.P().Esperar_Salida(), 0);
    std::string conf = Leer_Fichero(segunda.home.Fichero(".parlox.conf"));
    EXPECT_NE(conf.find("CONTACTO \"luis\" 127.0.0.256\nCONTACTO \"primera\" 127.0.0.1\n"), std::string::npos)
        << conf;

    // After a restart the contact book lists both in their order: the first row is luis's address,
    // the second the first copy's.
    ASSERT_TRUE(segunda.Arrancar(660, 20));
    agenda = segunda.Abrir_Agenda();
    ASSERT_NE(agenda, 0ul);
    Capturar_Pantalla("e2e-ContactsAddedInTheWindowsAreSavedAtQuitAndLoadedAtStart-agenda");
    segunda.Conectar_Contacto(agenda, 0);
    EXPECT_TRUE(segunda.Sale("Fallo conectando con 127.0.0.256\n")) << segunda.Salida();
    segunda.Conectar_Contacto(agenda, 1);
    EXPECT_TRUE(primera.Sale("Conexion con Invitado establecida\n")) << primera.Salida();
    EXPECT_TRUE(segunda.Sale("Conexion con ana establecida\n")) << segunda.Salida();
}

TEST_F(Como_Usuario, ClosingTheWindowFromItsFrameIconifiesAndPeersAreStillServed)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    if (IsSkipped())
        return;
    primera.P().Teclas("alt+F4");  // the window manager asks the window to close
    ASSERT_TRUE(Hasta([&] { return !primera.P().Ventana_Principal_Visible(); }, 3000)) << "still on screen";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(primera.P().Vivo());

    Peer_Guionizado peer;
    Saludo saludo = peer.Saludo_Entrante(LLAVE, "pepe");
    EXPECT_EQ(saludo.llave.datos, LLAVE);
    EXPECT_EQ(saludo.nick.datos, "ana");
    EXPECT_TRUE(primera.Sale("Conexion con pepe establecida\n"));

    // A text that does not name the user leaves the window iconified; one that does brings it back
    // with a notice.
    ASSERT_TRUE(peer.Enviar("hola"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(primera.P().Ventana_Principal_Visible());
    ASSERT_TRUE(peer.Enviar("ana, despierta"));
    EXPECT_TRUE(Hasta([&] { return primera.P().Ventana_Principal_Visible(); }));
    EXPECT_NE(primera.Esperar_Dialogo(), 0ul) << "no notice";

    Captura_Final();
    primera.P().Teclas("ctrl+q");
    EXPECT_EQ(primera.P().Esperar_Salida(), 0);
}

TEST_F(Como_Usuario, WithoutASessionBusAMentionShowsTheNoticeAndSaysOnceThatNoNotificationGoesOut)
{
    Directorio_Temporal sin_bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sin_bus.Fichero("bus")).c_str(), 1);
    Arrancar_Primera();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (HasFatalFailure() || IsSkipped())
        return;
    Peer_Guionizado peer;
    ASSERT_EQ(peer.Saludo_Entrante(LLAVE, "pepe").nick.datos, "ana");
    ASSERT_TRUE(primera.Sale("Conexion con pepe establecida\n"));
    primera.P().Teclas("alt+F4");
    ASSERT_TRUE(Hasta([&] { return !primera.P().Ventana_Principal_Visible(); }, 3000));

    const std::string linea = "Sin servicio de notificaciones (no hay bus de sesion)";
    ASSERT_TRUE(peer.Enviar("ana, despierta"));
    EXPECT_TRUE(primera.Sale(linea)) << primera.Salida();
    EXPECT_TRUE(Hasta([&] { return primera.P().Ventana_Principal_Visible(); }));
    EXPECT_NE(primera.Esperar_Dialogo(), 0ul) << "no notice";
    ASSERT_TRUE(peer.Enviar("ana?"));
    EXPECT_TRUE(primera.Conversacion_Muestra("<pepe>: ana?\n"));
    std::string salida = primera.Salida();
    EXPECT_EQ(salida.find(linea, salida.find(linea) + 1), std::string::npos) << "said more than once:\n" << salida;
    EXPECT_EQ(Leer_Fichero(primera.trabajo.Fichero("stderr.txt")).find("CRITICAL"), std::string::npos);

    Captura_Final();
    primera.P().Teclas("ctrl+q");
    EXPECT_EQ(primera.P().Esperar_Salida(), 0);
}
