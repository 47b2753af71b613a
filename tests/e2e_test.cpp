// The built program driven as a user drives it: real windows under the test display, keys and clicks
// through X, a scripted peer and a second real copy over loopback. What it shows is read from its
// stdout.txt, from what peers receive, and from the conversation copied to the clipboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "configuracion.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"

static const std::string LLAVE(LLAVE_HANDSHAKE);
static const std::string AUSENTE = "Estoy fuera...";

// One copy of the program with its own HOME and working directory, kept across restarts. Its
// widgets are found by window title and accessible name (tests/entorno/atspi.py).
struct Copia {
    Directorio_Temporal home, trabajo;
    std::unique_ptr<Programa> programa;
    unsigned long principal = 0;

    // Starts it and places its main window at (x, y), so two copies do not hide each other on the
    // screenshots.
    bool Arrancar(int x = 40, int y = 40)
    {
        programa = std::make_unique<Programa>(home.Ruta(), trabajo.Ruta());
        principal = programa->Esperar_Ventana();
        if (principal == 0)
            return false;
        programa->Mover(x, y);
        return programa->Atspi({"esperar", "Parlox"}, 10000).Hecho();
    }
    Programa &P() { return *programa; }
    std::string Salida() { return Leer_Fichero(trabajo.Fichero("stdout.txt")); }
    bool Sale(const std::string &texto, int ms = 5000)
    {
        return Hasta([&] { return Salida().find(texto) != std::string::npos; }, ms);
    }
    bool Sin_Escucha() { return Salida().find("Fallo enlazando") != std::string::npos; }

    std::string Conversacion() { return P().Conversacion(); }
    bool Conversacion_Muestra(const std::string &texto)
    {
        return Hasta([&] { return Conversacion().find(texto) != std::string::npos; });
    }
    void Decir(const std::string &linea) { P().Decir(linea); }
    // The peer list as the user sees it: one "nick<tab>address" a row.
    std::vector<std::string> Peers() { return P().Filas("Parlox", "Peers conectados"); }
    // Selects the peer list's row showing `nick` and presses "Eliminar peer".
    bool Eliminar_Peer(const std::string &nick)
    {
        return P().Atspi({"elegir", "Parlox", "Peers conectados", nick}).Hecho() &&
               P().Pulsar("Parlox", "Eliminar peer");
    }
    // The message dialog showing: its texts, then its only button closes it.
    bool Cerrar_Aviso(const std::string &texto)
    {
        std::string textos = P().Atspi({"textos", "rol=alert"}).salida;
        EXPECT_NE(textos.find(texto), std::string::npos) << textos;
        return P().Pulsar("rol=alert", "rol=push button") && P().Atspi({"esperar-cierre", "rol=alert"}).Hecho();
    }
    // `peer`, connected as `nick`, sends `texto`, then another line once the conversation shows the
    // first: when that one shows too, a later tick has passed.
    bool Tick_Despues_De(Peer_Guionizado &peer, const std::string &nick, const std::string &texto)
    {
        const std::string despues = "sigo por aqui";
        return peer.Enviar(texto) && Conversacion_Muestra("<" + nick + ">: " + texto + "\n") &&
               peer.Enviar(despues) && Conversacion_Muestra("<" + nick + ">: " + despues + "\n");
    }
    // Checks that no message dialog shows, as read from the running program.
    void Comprobar_Sin_Aviso()
    {
        Respuesta_Atspi ventanas = P().Atspi({"ventanas"}, 0);
        EXPECT_TRUE(ventanas.Hecho()) << "its windows could not be read";
        EXPECT_EQ(ventanas.salida.find("alert"), std::string::npos) << ventanas.salida;
    }
    // "Modos" > "Normal" or "Fuera".
    bool Elegir_Modo(bool fuera) { return P().Atspi({"menu", "Parlox", "Modos", fuera ? "Fuera" : "Normal"}).Hecho(); }

    // "Añadir Peer" opens the contact book; whether it showed.
    bool Abrir_Agenda()
    {
        return P().Pulsar("Parlox", "Añadir Peer") && P().Atspi({"esperar", "Agenda"}).Hecho();
    }
    // In the contact book: a new contact through its "Añadir Peer" window.
    bool Anhadir_Contacto(const std::string &ip, const std::string &nick)
    {
        return P().Pulsar("Agenda", "Añadir") && P().Atspi({"escribir", "Añadir Peer", "IP", ip}).Hecho() &&
               P().Atspi({"escribir", "Añadir Peer", "Nick", nick}).Hecho() && P().Pulsar("Añadir Peer", "Aceptar") &&
               P().Atspi({"esperar-cierre", "Añadir Peer"}).Hecho();
    }
    // Selects the contact book's row showing `texto` (its nick or its address) and presses "Conectar".
    bool Conectar_Contacto(const std::string &texto)
    {
        return P().Atspi({"elegir", "Agenda", "Contactos", texto}).Hecho() && P().Pulsar("Agenda", "Conectar");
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
        ASSERT_FALSE(primera.Sin_Escucha()) << "port 64000 is taken inside the test's own network namespace";
    }

    // A second copy, which cannot listen, connects to the first through its contact book.
    void Conectar_Segunda()
    {
        ASSERT_TRUE(segunda.Arrancar(660, 20));
        ASSERT_TRUE(segunda.Sale("Fallo enlazando el socket de escucha\n"));
        // It says so in a dialog, which its button closes.
        ASSERT_TRUE(segunda.Cerrar_Aviso("no podras recivir conexiones"));
        ASSERT_TRUE(segunda.Abrir_Agenda()) << "the contact book did not open";
        ASSERT_TRUE(segunda.Anhadir_Contacto("127.0.0.1", "primera"));
        ASSERT_TRUE(segunda.Conectar_Contacto("primera"));
        // The nick a copy shows is the one the other end sends, not the contact's.
        ASSERT_TRUE(segunda.Sale("Conexion con ana establecida\n")) << segunda.Salida();
        ASSERT_TRUE(primera.Sale("Conexion con Invitado establecida\n")) << primera.Salida();
        EXPECT_TRUE(segunda.P().Atspi({"esperar-cierre", "Agenda"}).Hecho())
            << "the contact book stays open after connecting";
    }
};

TEST_F(Como_Usuario, FirstRunShowsTheWindowAndSendsTheHostName)
{
    ASSERT_TRUE(primera.Arrancar());
    EXPECT_EQ(access(primera.trabajo.Fichero("stdout.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access(primera.trabajo.Fichero("stderr.txt").c_str(), F_OK), 0);
    ASSERT_FALSE(primera.Sin_Escucha()) << "port 64000 is taken inside the test's own network namespace";

    // Without a configuration file the nick is the host name.
    char equipo[256] = "";
    ASSERT_EQ(gethostname(equipo, sizeof equipo - 1), 0);
    ASSERT_NE(equipo[0], '\0') << "a machine without a name: the nick would be the guest's";
    Peer_Guionizado peer;
    Saludo saludo = peer.Saludo_Entrante(LLAVE, "pepe");
    EXPECT_EQ(saludo.llave.datos, LLAVE);
    EXPECT_EQ(saludo.nick.datos, std::string(equipo).substr(0, MAX_LONG_NOMBRE));
    EXPECT_TRUE(primera.Sale("Conexion con pepe establecida\n"));
    std::string errores = Leer_Fichero(primera.trabajo.Fichero("stderr.txt"));
    EXPECT_EQ(errores.find("CRITICAL"), std::string::npos) << errores;
    EXPECT_EQ(errores.find("Widget not found"), std::string::npos) << errores;

    Captura_Final();
    primera.P().Teclas("ctrl+q");
    EXPECT_EQ(primera.P().Esperar_Salida(), 0);
}

TEST_F(Como_Usuario, TypicalMessageBothWays)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    Peer_Guionizado peer;
    Saludo saludo = peer.Saludo_Entrante(LLAVE, "pepe");
    ASSERT_EQ(saludo.nick.datos, "ana");
    ASSERT_TRUE(primera.Sale("Conexion con pepe establecida\n"));

    ASSERT_TRUE(peer.Enviar("hola"));
    EXPECT_TRUE(primera.Conversacion_Muestra("<pepe>: hola\n")) << primera.Conversacion();

    // The typed line goes out as its bytes alone: no terminator, no line break, no nick, neither at
    // once nor in the tick that shows the peer's answer.
    primera.Decir("buenos dias a todos");
    EXPECT_EQ(peer.Recibir_Todo(19, 3000), "buenos dias a todos");
    EXPECT_TRUE(primera.Conversacion_Muestra("<ana>: buenos dias a todos\n")) << primera.Conversacion();
    ASSERT_TRUE(peer.Enviar("igualmente"));
    ASSERT_TRUE(primera.Conversacion_Muestra("<pepe>: igualmente\n")) << primera.Conversacion();
    EXPECT_EQ(peer.Recibir(100, 0).resultado, -1) << "more bytes followed the line";
}

TEST_F(Como_Usuario, AwayModeFromTheMenuAnswersTextsNamingTheNick)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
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
        if (caso.modo >= 0) {
            ASSERT_TRUE(primera.Elegir_Modo(caso.modo == 1));
        }
        ASSERT_TRUE(peer.Enviar(caso.texto));
        if (caso.contesta) {
            EXPECT_EQ(peer.Recibir_Todo(AUSENTE.size(), 3000), AUSENTE);
        } else {
            // The answer goes out in the tick that shows the text, so it would be here by now.
            ASSERT_TRUE(primera.Conversacion_Muestra("<pepe>: " + std::string(caso.texto) + "\n"));
            Recepcion r = peer.Recibir(100, 0);
            EXPECT_EQ(r.resultado, -1) << r.datos;
        }
    }
    EXPECT_TRUE(primera.Conversacion_Muestra("<ana>: " + AUSENTE + "\n"));
}

TEST_F(Como_Usuario, TwoCopiesTalkThroughTheContactBook)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    ASSERT_NO_FATAL_FAILURE(Conectar_Segunda());

    segunda.Decir("hola desde la segunda");
    EXPECT_TRUE(primera.Conversacion_Muestra("<Invitado>: hola desde la segunda\n")) << primera.Conversacion();
    primera.Decir("hola invitado");
    EXPECT_TRUE(segunda.Conversacion_Muestra("<ana>: hola invitado\n")) << segunda.Conversacion();
    EXPECT_NE(segunda.Conversacion().find("Conectado con ana."), std::string::npos);
    Capturar_Pantalla("e2e-TwoCopiesTalkThroughTheContactBook-conectadas");

    // The first copy lists the second under the nick it sent; removing it there drops the connection.
    EXPECT_EQ(primera.Peers(), std::vector<std::string>{"Invitado\t127.0.0.1"});
    ASSERT_TRUE(primera.Eliminar_Peer("Invitado"));
    EXPECT_TRUE(primera.Sale("Desconectando a Invitado\n")) << primera.Salida();
    EXPECT_TRUE(segunda.Sale("Fallo o cierre de conexion de ana\n")) << segunda.Salida();
}

TEST_F(Como_Usuario, APeerThatQuitsIsLoggedAndLeavesTheList)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    ASSERT_NO_FATAL_FAILURE(Conectar_Segunda());
    ASSERT_EQ(primera.Peers(), std::vector<std::string>{"Invitado\t127.0.0.1"});

    segunda.P().Teclas("ctrl+q");
    ASSERT_EQ(segunda.P().Esperar_Salida(), 0);
    EXPECT_TRUE(primera.Sale("Fallo o cierre de conexion de Invitado\n")) << primera.Salida();
    EXPECT_TRUE(primera.Conversacion_Muestra("Perdida conexion con Invitado.")) << primera.Conversacion();

    EXPECT_TRUE(primera.P().Filas("Parlox", "Peers conectados").empty());
}

TEST_F(Como_Usuario, ContactsAddedInTheWindowsAreSavedAtQuitAndLoadedAtStart)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    ASSERT_TRUE(segunda.Arrancar(660, 20));
    ASSERT_TRUE(segunda.Cerrar_Aviso("no podras recivir conexiones"));
    ASSERT_TRUE(segunda.Abrir_Agenda());
    // A mistyped address is kept as typed; connecting to it fails without any traffic.
    ASSERT_TRUE(segunda.Anhadir_Contacto("127.0.0.256", "luis"));
    ASSERT_TRUE(segunda.Anhadir_Contacto("127.0.0.1", "primera"));
    ASSERT_TRUE(segunda.P().Pulsar("Agenda", "Cancelar"));

    segunda.P().Teclas("ctrl+q");
    ASSERT_EQ(segunda.P().Esperar_Salida(), 0);
    std::string conf = Leer_Fichero(segunda.home.Fichero(".parlox.conf"));
    EXPECT_NE(conf.find("CONTACTO \"luis\" 127.0.0.256\nCONTACTO \"primera\" 127.0.0.1\n"), std::string::npos)
        << conf;

    // After a restart the contact book lists both, in their order.
    ASSERT_TRUE(segunda.Arrancar(660, 20));
    ASSERT_TRUE(segunda.Cerrar_Aviso("no podras recivir conexiones"));
    ASSERT_TRUE(segunda.Abrir_Agenda());
    Capturar_Pantalla("e2e-ContactsAddedInTheWindowsAreSavedAtQuitAndLoadedAtStart-agenda");
    EXPECT_EQ(segunda.P().Filas("Agenda", "Contactos"),
              (std::vector<std::string>{"luis\t127.0.0.256", "primera\t127.0.0.1"}));
    ASSERT_TRUE(segunda.Conectar_Contacto("luis"));
    EXPECT_TRUE(segunda.Sale("Fallo conectando con 127.0.0.256\n")) << segunda.Salida();
    // A notice says so; the contact book stays open behind it.
    ASSERT_TRUE(segunda.Cerrar_Aviso("Fallo conectando con luis(127.0.0.256)."));
    ASSERT_TRUE(segunda.Conectar_Contacto("primera"));
    EXPECT_TRUE(primera.Sale("Conexion con Invitado establecida\n")) << primera.Salida();
    EXPECT_TRUE(segunda.Sale("Conexion con ana establecida\n")) << segunda.Salida();
}

TEST_F(Como_Usuario, ClosingTheWindowFromItsFrameIconifiesAndPeersAreStillServed)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    primera.P().Teclas("alt+F4");  // the window manager asks the window to close
    ASSERT_TRUE(Hasta([&] { return !primera.P().Ventana_Principal_Visible(); }, 3000)) << "still on screen";

    // Still running: it takes a connection in its ticks.
    Peer_Guionizado peer;
    Saludo saludo = peer.Saludo_Entrante(LLAVE, "pepe");
    EXPECT_EQ(saludo.llave.datos, LLAVE);
    EXPECT_EQ(saludo.nick.datos, "ana");
    EXPECT_TRUE(primera.Sale("Conexion con pepe establecida\n"));
    ASSERT_TRUE(primera.P().Vivo());

    // A text that does not name the user leaves the window iconified, as a later tick shows; one that
    // does brings it back with a notice.
    ASSERT_TRUE(primera.Tick_Despues_De(peer, "pepe", "hola")) << primera.Conversacion();
    EXPECT_FALSE(primera.P().Ventana_Principal_Visible()) << "it came up for a text not naming the user";
    primera.Comprobar_Sin_Aviso();
    ASSERT_TRUE(peer.Enviar("ana, despierta"));
    EXPECT_TRUE(Hasta([&] { return primera.P().Ventana_Principal_Visible(); }));
    EXPECT_TRUE(primera.P().Atspi({"esperar", "rol=alert"}).Hecho()) << "no notice";

    Captura_Final();
    primera.P().Teclas("ctrl+q");
    EXPECT_EQ(primera.P().Esperar_Salida(), 0);
}

TEST_F(Como_Usuario, WithoutASessionBusAMentionShowsTheNoticeAndSaysOnceThatNoNotificationGoesOut)
{
    Directorio_Temporal sin_bus;
    const char *antes = getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string bus_antes = antes ? antes : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sin_bus.Fichero("bus")).c_str(), 1);
    Arrancar_Primera();
    if (antes)
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_antes.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(HasFatalFailure());
    Peer_Guionizado peer;
    ASSERT_EQ(peer.Saludo_Entrante(LLAVE, "pepe").nick.datos, "ana");
    ASSERT_TRUE(primera.Sale("Conexion con pepe establecida\n"));
    primera.P().Teclas("alt+F4");
    ASSERT_TRUE(Hasta([&] { return !primera.P().Ventana_Principal_Visible(); }, 3000));

    const std::string linea = "Sin servicio de notificaciones (no hay bus de sesion)";
    ASSERT_TRUE(peer.Enviar("ana, despierta"));
    EXPECT_TRUE(primera.Sale(linea)) << primera.Salida();
    EXPECT_TRUE(Hasta([&] { return primera.P().Ventana_Principal_Visible(); }));
    EXPECT_TRUE(primera.P().Atspi({"esperar", "rol=alert"}).Hecho()) << "no notice";
    ASSERT_TRUE(peer.Enviar("ana?"));
    EXPECT_TRUE(primera.Conversacion_Muestra("<pepe>: ana?\n"));
    std::string salida = primera.Salida();
    EXPECT_EQ(salida.find(linea, salida.find(linea) + 1), std::string::npos) << "said more than once:\n" << salida;
    EXPECT_EQ(Leer_Fichero(primera.trabajo.Fichero("stderr.txt")).find("CRITICAL"), std::string::npos);

    Captura_Final();
    primera.P().Teclas("ctrl+q");
    EXPECT_EQ(primera.P().Esperar_Salida(), 0);
}

TEST_F(Como_Usuario, AwayWhileIconifiedAnswersWithoutANoticeAndStaysIconified)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    ASSERT_TRUE(primera.Elegir_Modo(true));
    primera.P().Teclas("alt+F4");
    ASSERT_TRUE(Hasta([&] { return !primera.P().Ventana_Principal_Visible(); }, 3000)) << "still on screen";

    Peer_Guionizado peer;
    ASSERT_EQ(peer.Saludo_Entrante(LLAVE, "pepe").nick.datos, "ana");
    ASSERT_TRUE(peer.Enviar("ana, estas?"));
    EXPECT_EQ(peer.Recibir_Todo(AUSENTE.size(), 3000), AUSENTE);
    // A second answer comes from a later tick: by then anything the first mention brought up shows.
    ASSERT_TRUE(peer.Enviar("ana, sigues?"));
    EXPECT_EQ(peer.Recibir_Todo(AUSENTE.size(), 3000), AUSENTE);
    EXPECT_TRUE(primera.P().Ventanas_Visibles().empty()) << "the window or a dialog came up";
    primera.Comprobar_Sin_Aviso();
    EXPECT_TRUE(primera.Conversacion_Muestra("<ana>: " + AUSENTE + "\n"));
}

// The preferences window of a copy, opened from its main window.
static bool Abrir_Preferencias(Copia &c)
{
    return c.P().Pulsar("Parlox", "Preferencias") && c.P().Atspi({"esperar", "Preferencias"}).Hecho();
}

TEST_F(Como_Usuario, NickAndTimeOutsSetInThePreferencesSurviveARestart)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    ASSERT_TRUE(Abrir_Preferencias(primera));
    ASSERT_TRUE(primera.P().Pulsar("Preferencias", "Nombre Personalizado."));
    ASSERT_TRUE(primera.P().Atspi({"escribir", "Preferencias", "Nombre Personalizado", "marta"}).Hecho());
    ASSERT_TRUE(primera.P().Atspi({"escribir", "Preferencias", "Timeout de conexiones entrantes", "1234"}).Hecho());
    ASSERT_TRUE(primera.P().Atspi({"escribir", "Preferencias", "Timeout de conexiones salientes", "2345"}).Hecho());
    ASSERT_TRUE(primera.P().Pulsar("Preferencias", "Aceptar"));
    ASSERT_TRUE(primera.P().Atspi({"esperar-cierre", "Preferencias"}).Hecho());
    primera.P().Teclas("ctrl+q");
    ASSERT_EQ(primera.P().Esperar_Salida(), 0);

    // The next start takes the saved nick and shows all three in its preferences.
    ASSERT_TRUE(primera.Arrancar());
    ASSERT_FALSE(primera.Sin_Escucha());
    Peer_Guionizado peer;
    EXPECT_EQ(peer.Saludo_Entrante(LLAVE, "pepe").nick.datos, "marta");
    ASSERT_TRUE(Abrir_Preferencias(primera));
    struct {
        const char *campo, *valor;
    } campos[] = {{"Nombre Personalizado", "marta"},
                  {"Timeout de conexiones entrantes", "1234"},
                  {"Timeout de conexiones salientes", "2345"}};
    for (auto &c : campos)
        EXPECT_EQ(primera.P().Atspi({"texto", "Preferencias", c.campo}).salida, c.valor) << c.campo;
    std::string estados = primera.P().Atspi({"estados", "Preferencias", "Nombre Personalizado."}).salida;
    EXPECT_NE(estados.find("checked"), std::string::npos) << estados;
    Captura_Final();
    ASSERT_TRUE(primera.P().Pulsar("Preferencias", "Cerrar"));
    primera.P().Teclas("ctrl+q");
    EXPECT_EQ(primera.P().Esperar_Salida(), 0);
}

// A copy that cannot listen goes by "Invitado" on the network; that nick never replaces the
// user's in the file, nor is one written when the host name is in use.
TEST_F(Como_Usuario, TheGuestNickIsNeverSavedAsTheUsersNick)
{
    ASSERT_NO_FATAL_FAILURE(Arrancar_Primera());
    struct Caso {
        const char *configuracion;
        const char *nombre_guardado;  // the NOMBRE line expected, "" for none
    } casos[] = {
        {"NOMBRE \"luis\"\n", "NOMBRE \"luis\"\n"},
        {"", ""},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.configuracion);
        Copia invitada;
        Escribir_Fichero(invitada.home.Fichero(".parlox.conf"), c.configuracion);
        ASSERT_TRUE(invitada.Arrancar(660, 20));
        ASSERT_TRUE(invitada.Cerrar_Aviso("no podras recivir conexiones"));
        // Its preferences accepted as they open, then a quit that saves.
        ASSERT_TRUE(Abrir_Preferencias(invitada));
        ASSERT_TRUE(invitada.P().Pulsar("Preferencias", "Aceptar"));
        ASSERT_TRUE(invitada.P().Atspi({"esperar-cierre", "Preferencias"}).Hecho());
        invitada.P().Teclas("ctrl+q");
        ASSERT_EQ(invitada.P().Esperar_Salida(), 0);
        ASSERT_NE(invitada.Salida().find("Guardando configuracion"), std::string::npos) << invitada.Salida();
        std::string conf = Leer_Fichero(invitada.home.Fichero(".parlox.conf"));
        ASSERT_NE(conf.find("TIMEOUT_IN "), std::string::npos) << "no saved file was read: " << conf;
        EXPECT_EQ(conf.find("Invitado"), std::string::npos) << conf;
        if (*c.nombre_guardado) {
            EXPECT_NE(conf.find(c.nombre_guardado), std::string::npos) << conf;
        } else {
            EXPECT_EQ(conf.find("NOMBRE"), std::string::npos) << conf;
        }
    }
}
