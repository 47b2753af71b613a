// Copies of the built program on test hosts of a private network, each host with its own system
// bus and avahi-daemon: they find each other with no address typed. Their windows are read and
// driven through the accessibility bus by name and role.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "configuracion.hpp"
#include "copia.hpp"
#include "descubrimiento.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sonda.hpp"

// Hosts a, b, c, d with their daemons; host n starts without one.
static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "c", "d", "-n"});
    return red;
}

// Whether host's daemon resolves a copy announced as `nick`.
static bool Resuelve(const std::string &host, const std::string &nick)
{
    for (const std::string &l : Red().Resueltos(host))
        if (l.find(";" + nick + ";") != std::string::npos)
            return true;
    return false;
}

// A copy on a host of this network. These copies are about the contact book, so joining the room
// by itself is off: a copy that joined another would no longer offer it as found.
struct Copia_Agenda : Copia {
    Copia_Agenda(const std::string &host, const std::string &conf) : Copia(Red(), host, conf + "UNIRSE 0\n") {}
    // The contact book shows `nick` as found on the network, at `ip`.
    bool Lista(const std::string &nick, const std::string &ip)
    {
        for (const std::string &fila : Agenda())
            if (fila == nick + " (en la red)\t" + ip)
                return true;
        return false;
    }
};

// Settings naming the copy `nick`, then `resto`.
static std::string Nick(const std::string &nick, const std::string &resto = "")
{
    return "NOMBRE \"" + nick + "\"\n" + resto;
}

// The nicks a test's copies announce are the running test's own.
class Red_Local : public testing::Test {
protected:
    const std::string nick_ana = Nombre_Propio("Ana"), nick_beto = Nombre_Propio("Beto"), nick_carla = Nombre_Propio("Carla");
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
};

TEST_F(Red_Local, ACopyStartedElsewhereIsListedConnectedToAndForgottenWhenItQuits)
{
    Copia_Agenda ana("a", Nick(nick_ana)), beto("b", Nick(nick_beto));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    EXPECT_EQ(ana.Agenda(), std::vector<std::string>{});

    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Lista(nick_beto, Red().Ip("b")); }, 10000))
        << testing::PrintToString(ana.Agenda());
    EXPECT_TRUE(Capturar_Pantalla("agenda-con-copia-encontrada"));

    // Select it and connect, exactly as a saved contact.
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", nick_beto + " (en la red)"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Conectar"));
    ASSERT_TRUE(ana.Sale("Conexion con " + nick_beto + " establecida\n")) << ana.Salida();
    ASSERT_TRUE(beto.Sale("Conexion con " + nick_ana + " establecida\n")) << beto.Salida();
    EXPECT_TRUE(ana.P().Atspi({"esperar-cierre", "Agenda"}).Hecho()) << "the contact book stays open";

    ana.P().Decir("hola Beto");
    beto.P().Decir("hola Ana");
    EXPECT_TRUE(Hasta([&] { return beto.P().Conversacion().find("<" + nick_ana + ">: hola Beto") != std::string::npos; }, 5000))
        << beto.P().Conversacion();
    EXPECT_TRUE(Hasta([&] { return ana.P().Conversacion().find("<" + nick_beto + ">: hola Ana") != std::string::npos; }, 5000))
        << ana.P().Conversacion();

    // Connected: no longer offered. Once it quits it is neither connected nor on the network.
    ASSERT_TRUE(ana.Abrir_Agenda());
    EXPECT_FALSE(ana.Lista(nick_beto, Red().Ip("b")));
    ASSERT_TRUE(beto.Salir());
    ASSERT_TRUE(Hasta([&] { return !Resuelve("c", nick_beto); }, 5000)) << "the announcement stays after quitting";
    // A copy announced after that shows in Ana's list: Ana has taken in all that came before.
    Copia_Agenda carla("c", Nick(nick_carla));
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Lista(nick_carla, Red().Ip("c")); }, 10000))
        << testing::PrintToString(ana.Agenda());
    EXPECT_FALSE(ana.Lista(nick_beto, Red().Ip("b"))) << testing::PrintToString(ana.Agenda());
    std::string salida = ana.Salida();
    ASSERT_NE(salida.find("Conexion con " + nick_beto + " establecida"), std::string::npos) << salida;
    EXPECT_EQ(Contar(salida, AVISO_SIN_AVAHI), 0) << salida;
}

TEST_F(Red_Local, AnOpenListFollowsCopiesComingAndGoingAndFoundRowsAreKeptWithOneClick)
{
    Copia_Agenda ana("a", Nick(nick_ana, "CONTACTO \"Guardada\" 10.9.9.9\n")), beto("b", Nick(nick_beto)),
        carla("c", Nick(nick_carla));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(Hasta([&] { return ana.Lista(nick_beto, Red().Ip("b")); }, 10000));

    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Lista(nick_carla, Red().Ip("c")); }, 10000));
    EXPECT_EQ(ana.Agenda().at(0), "Guardada\t10.9.9.9") << "saved contacts come first";

    // "Eliminar" on a found row does nothing: the row is still there once the list has been redrawn
    // for Beto's leaving, which comes after the click.
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", nick_carla + " (en la red)"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Eliminar"));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(beto.Salir());
    EXPECT_TRUE(Hasta([&] { return !ana.Lista(nick_beto, Red().Ip("b")); }, 5000)) << "still listed 5 s after it quit";
    std::printf("Beto dejo la lista en %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                    .count());
    EXPECT_TRUE(ana.Lista(nick_carla, Red().Ip("c")));
    EXPECT_EQ(ana.Agenda().at(0), "Guardada\t10.9.9.9");

    // "Añadir" on it opens the add window filled in.
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Añadir"));
    ASSERT_TRUE(ana.P().Atspi({"esperar", "Añadir Peer"}).Hecho());
    EXPECT_EQ(ana.P().Atspi({"texto", "Añadir Peer", "IP"}).salida, Red().Ip("c"));
    EXPECT_EQ(ana.P().Atspi({"texto", "Añadir Peer", "Nick"}).salida, nick_carla);
    ASSERT_TRUE(ana.P().Pulsar("Añadir Peer", "Aceptar"));
    // Saved now: listed once, as a contact.
    EXPECT_TRUE(Hasta([&] {
        std::vector<std::string> filas = ana.Agenda();
        return filas == std::vector<std::string>{"Guardada\t10.9.9.9", nick_carla + "\t" + Red().Ip("c")};
    }, 3000)) << testing::PrintToString(ana.Agenda());
}

TEST_F(Red_Local, AnotherKeyIsNeverListedAndACopyWithDiscoveryOffIsNeitherSeenNorSees)
{
    const std::string nick_oculta = Nombre_Propio("Oculta"), nick_otra = Nombre_Propio("Otra");
    Copia_Agenda oculta("c", Nick(nick_oculta, "DESCUBRIR 0\n")), ana("a", Nick(nick_ana)),
        otra("b", Nick(nick_otra, "LLAVE \"OtraLlave_99\"\n")), beto("d", Nick(nick_beto));
    ASSERT_TRUE(oculta.Arrancar());
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(otra.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(oculta.Abrir_Agenda());

    // Host a's daemon resolves the other group's copy; a copy of Ana's group started after it is
    // listed, and by then Ana has had the other one and the hidden one's chance, and lists neither.
    ASSERT_TRUE(Hasta([&] { return Resuelve("a", nick_otra); }, 10000));
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Lista(nick_beto, Red().Ip("d")); }, 10000)) << testing::PrintToString(ana.Agenda());
    EXPECT_EQ(ana.Agenda(), std::vector<std::string>{nick_beto + " (en la red)\t" + Red().Ip("d")});
    // Nothing of the hidden copy on the network, where the later one is.
    std::vector<std::string> resueltos = Red().Resueltos("a");
    ASSERT_TRUE(Resuelve("a", nick_beto)) << testing::PrintToString(resueltos);
    for (const std::string &l : resueltos)
        EXPECT_EQ(l.find(nick_oculta), std::string::npos) << l;

    // It lists nobody, though its host's daemon resolves the others. A peer connecting changes its
    // peer table, which redraws an open contact book; the peer's line shown after that proves the tick.
    ASSERT_TRUE(Hasta([&] { return Resuelve("c", nick_ana) && Resuelve("c", nick_beto); }, 10000));
    Peer_Guionizado pepe;
    Saludo saludo;
    ASSERT_TRUE(Red().Desde("c", [&] { saludo = pepe.Saludo_Entrante(LLAVE_HANDSHAKE, "pepe"); }));
    ASSERT_EQ(saludo.nick.datos, nick_oculta);
    ASSERT_TRUE(pepe.Enviar("hola"));
    ASSERT_TRUE(Hasta([&] { return oculta.P().Conversacion().find("<pepe>: hola") != std::string::npos; }))
        << oculta.P().Conversacion();
    EXPECT_EQ(oculta.Agenda(), std::vector<std::string>{});
    ASSERT_TRUE(oculta.Salir());
    EXPECT_EQ(Leer_Fichero(oculta.home.Fichero(".parlox.conf")),
              Nick(nick_oculta, "TIMEOUT_IN 200\nTIMEOUT_OUT 200\nDESCUBRIR 0\nUNIRSE 0\n"));
}

TEST_F(Red_Local, WithoutADaemonItWorksSaysSoOnceAndFindsOthersWhenOneStarts)
{
    const std::string nick_nadie = Nombre_Propio("Nadie");
    Copia_Agenda nadie("n", Nick(nick_nadie)), beto("b", Nick(nick_beto));
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(nadie.Arrancar());
    ASSERT_TRUE(nadie.Sale(AVISO_SIN_AVAHI));

    // It works as ever: a typed address connects.
    ASSERT_TRUE(nadie.Abrir_Agenda());
    ASSERT_TRUE(nadie.P().Pulsar("Agenda", "Añadir"));
    ASSERT_TRUE(nadie.P().Atspi({"escribir", "Añadir Peer", "IP", Red().Ip("b")}).Hecho());
    ASSERT_TRUE(nadie.P().Atspi({"escribir", "Añadir Peer", "Nick", nick_beto}).Hecho());
    ASSERT_TRUE(nadie.P().Pulsar("Añadir Peer", "Aceptar"));
    ASSERT_TRUE(nadie.P().Atspi({"elegir", "Agenda", "Contactos", nick_beto}).Hecho());
    ASSERT_TRUE(nadie.P().Pulsar("Agenda", "Conectar"));
    ASSERT_TRUE(nadie.Sale("Conexion con " + nick_beto + " establecida\n")) << nadie.Salida();
    // Said once, though it has gone on: a line sent now shows at a later tick.
    beto.P().Decir("sigues ahi?");
    ASSERT_TRUE(Hasta([&] { return nadie.P().Conversacion().find("<" + nick_beto + ">: sigues ahi?") != std::string::npos; }))
        << nadie.P().Conversacion();
    EXPECT_EQ(Contar(nadie.Salida(), AVISO_SIN_AVAHI), 1) << nadie.Salida();

    // The daemon comes: it announces and browses without being told.
    ASSERT_TRUE(Red().Iniciar_Avahi("n"));
    EXPECT_TRUE(Hasta([&] {
        for (const std::string &l : Red().Resueltos("a"))
            if (l.find(";" + nick_nadie + ";") != std::string::npos)
                return true;
        return false;
    }, 15000));
    Copia_Agenda carla("c", Nick(nick_carla));
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(nadie.Abrir_Agenda());
    EXPECT_TRUE(Hasta([&] { return nadie.Lista(nick_carla, Red().Ip("c")); }, 10000))
        << testing::PrintToString(nadie.Agenda());
    EXPECT_EQ(Contar(nadie.Salida(), AVISO_SIN_AVAHI), 1) << nadie.Salida();
    Red().Parar_Avahi("n");
}

TEST_F(Red_Local, ANickChangedInPreferencesShowsInTheOtherList)
{
    const std::string nick_bea = Nombre_Propio("Bea");
    Copia_Agenda ana("a", Nick(nick_ana)), beto("b", Nick(nick_beto));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(Hasta([&] { return ana.Lista(nick_beto, Red().Ip("b")); }, 10000));

    ASSERT_TRUE(beto.P().Pulsar("Parlox", "Preferencias"));
    ASSERT_TRUE(beto.P().Atspi({"esperar", "Preferencias"}).Hecho());
    ASSERT_TRUE(beto.P().Atspi({"escribir", "Preferencias", "Nombre Personalizado", nick_bea}).Hecho());
    ASSERT_TRUE(beto.P().Pulsar("Preferencias", "Aceptar"));
    EXPECT_TRUE(Hasta([&] { return ana.Lista(nick_bea, Red().Ip("b")) && !ana.Lista(nick_beto, Red().Ip("b")); }, 10000))
        << testing::PrintToString(ana.Agenda());
}
