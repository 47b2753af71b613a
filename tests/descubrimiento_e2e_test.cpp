// Copies of the built program on test hosts of a private network, each host with its own system
// bus and avahi-daemon: they find each other with no address typed. Their windows are read and
// driven through the accessibility bus by name and role.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "descubrimiento.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sonda.hpp"

using namespace std::chrono_literals;

// Hosts a, b, c with their daemons; host n starts without one.
static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "c", "-n"});
    return red;
}

// A copy on a host, with its own HOME (holding `conf` as its settings) and working directory.
struct Copia {
    Directorio_Temporal home, trabajo;
    std::unique_ptr<Programa> programa;
    std::string host;

    Copia(const std::string &host_, const std::string &conf) : host(host_)
    {
        Escribir_Fichero(home.Fichero(".parlox.conf"), conf);
    }
    bool Arrancar()
    {
        programa = std::make_unique<Programa>(home.Ruta(), trabajo.Ruta(), Red().Namespace(host), Red().Bus(host));
        return programa->Esperar_Ventana() != 0;
    }
    Programa &P() { return *programa; }
    std::string Salida() { return Leer_Fichero(trabajo.Fichero("stdout.txt")); }
    bool Sale(const std::string &texto, int ms = 5000)
    {
        return Hasta([&] { return Salida().find(texto) != std::string::npos; }, ms);
    }
    bool Abrir_Agenda()
    {
        return P().Pulsar("Parlox", "Añadir Peer") && P().Atspi({"esperar", "Agenda"}).Hecho();
    }
    std::vector<std::string> Agenda() { return P().Filas("Agenda", "Contactos"); }
    // The contact book shows `nick` as found on the network, at `ip`.
    bool Lista(const std::string &nick, const std::string &ip)
    {
        for (const std::string &fila : Agenda())
            if (fila == nick + " (en la red)\t" + ip)
                return true;
        return false;
    }
    bool Salir()
    {
        P().Teclas("ctrl+q");
        return P().Esperar_Salida() == 0;
    }
};

class Red_Local : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
};

TEST_F(Red_Local, ACopyStartedElsewhereIsListedConnectedToAndForgottenWhenItQuits)
{
    Copia ana("a", "NOMBRE \"Ana\"\n"), beto("b", "NOMBRE \"Beto\"\n");
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    EXPECT_EQ(ana.Agenda(), std::vector<std::string>{});

    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Lista("Beto", Red().Ip("b")); }, 10000))
        << testing::PrintToString(ana.Agenda());
    EXPECT_TRUE(Capturar_Pantalla("agenda-con-copia-encontrada"));

    // Select it and connect, exactly as a saved contact.
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", "Beto (en la red)"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Conectar"));
    ASSERT_TRUE(ana.Sale("Conexion con Beto establecida\n")) << ana.Salida();
    ASSERT_TRUE(beto.Sale("Conexion con Ana establecida\n")) << beto.Salida();
    EXPECT_TRUE(ana.P().Atspi({"esperar-cierre", "Agenda"}).Hecho()) << "the contact book stays open";

    ana.P().Decir("hola Beto");
    beto.P().Decir("hola Ana");
    EXPECT_TRUE(Hasta([&] { return beto.P().Conversacion().find("<Ana>: hola Beto") != std::string::npos; }, 5000))
        << beto.P().Conversacion();
    EXPECT_TRUE(Hasta([&] { return ana.P().Conversacion().find("<Beto>: hola Ana") != std::string::npos; }, 5000))
        << ana.P().Conversacion();

    // Connected: no longer offered. Once it quits it is neither connected nor on the network.
    ASSERT_TRUE(ana.Abrir_Agenda());
    EXPECT_FALSE(ana.Lista("Beto", Red().Ip("b")));
    ASSERT_TRUE(beto.Salir());
    EXPECT_TRUE(Hasta([&] {
        for (const std::string &l : Red().Resueltos("c"))
            if (l.find(";Beto;") != std::string::npos)
                return false;
        return true;
    }, 5000)) << "the announcement stays after quitting";
    EXPECT_FALSE(Hasta([&] { return ana.Lista("Beto", Red().Ip("b")); }, 2000));
    EXPECT_EQ(Contar(ana.Salida(), AVISO_SIN_AVAHI), 0) << ana.Salida();
}

TEST_F(Red_Local, AnOpenListFollowsCopiesComingAndGoingAndFoundRowsAreKeptWithOneClick)
{
    Copia ana("a", "NOMBRE \"Ana\"\nCONTACTO \"Guardada\" 10.9.9.9\n"), beto("b", "NOMBRE \"Beto\"\n"),
        carla("c", "NOMBRE \"Carla\"\n");
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(Hasta([&] { return ana.Lista("Beto", Red().Ip("b")); }, 10000));

    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Lista("Carla", Red().Ip("c")); }, 10000));
    EXPECT_EQ(ana.Agenda().front(), "Guardada\t10.9.9.9") << "saved contacts come first";
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(beto.Salir());
    EXPECT_TRUE(Hasta([&] { return !ana.Lista("Beto", Red().Ip("b")); }, 5000)) << "still listed 5 s after it quit";
    std::printf("Beto dejo la lista en %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                    .count());
    EXPECT_TRUE(ana.Lista("Carla", Red().Ip("c")));

    // "Eliminar" on a found row does nothing.
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", "Carla (en la red)"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Eliminar"));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(ana.Lista("Carla", Red().Ip("c")));
    EXPECT_EQ(ana.Agenda().front(), "Guardada\t10.9.9.9");

    // "Añadir" on it opens the add window filled in.
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Añadir"));
    ASSERT_TRUE(ana.P().Atspi({"esperar", "Añadir Peer"}).Hecho());
    EXPECT_EQ(ana.P().Atspi({"texto", "Añadir Peer", "IP"}).salida, Red().Ip("c"));
    EXPECT_EQ(ana.P().Atspi({"texto", "Añadir Peer", "Nick"}).salida, "Carla");
    ASSERT_TRUE(ana.P().Pulsar("Añadir Peer", "Aceptar"));
    // Saved now: listed once, as a contact.
    EXPECT_TRUE(Hasta([&] {
        std::vector<std::string> filas = ana.Agenda();
        return filas == std::vector<std::string>{"Guardada\t10.9.9.9", "Carla\t" + Red().Ip("c")};
    }, 3000)) << testing::PrintToString(ana.Agenda());
}

TEST_F(Red_Local, AnotherKeyIsNeverListedAndACopyWithDiscoveryOffIsNeitherSeenNorSees)
{
    Copia ana("a", "NOMBRE \"Ana\"\n"), otra("b", "NOMBRE \"Otra\"\nLLAVE \"OtraLlave_99\"\n"),
        oculta("c", "NOMBRE \"Oculta\"\nDESCUBRIR 0\n");
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(otra.Arrancar());
    ASSERT_TRUE(oculta.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(oculta.Abrir_Agenda());

    // Host a's daemon resolves the other group's copy, and Ana still does not list it.
    ASSERT_TRUE(Hasta([&] {
        for (const std::string &l : Red().Resueltos("a"))
            if (l.find(";Otra;") != std::string::npos)
                return true;
        return false;
    }, 10000));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ana.Agenda(), std::vector<std::string>{});
    // Nothing of the hidden copy on the network; it lists nobody, Ana included.
    for (const std::string &l : Red().Resueltos("a"))
        EXPECT_EQ(l.find("Oculta"), std::string::npos) << l;
    EXPECT_EQ(oculta.Agenda(), std::vector<std::string>{});
    ASSERT_TRUE(oculta.Salir());
    EXPECT_EQ(Leer_Fichero(oculta.home.Fichero(".parlox.conf")),
              "NOMBRE \"Oculta\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\nDESCUBRIR 0\n");
}

TEST_F(Red_Local, WithoutADaemonItWorksSaysSoOnceAndFindsOthersWhenOneStarts)
{
    Copia nadie("n", "NOMBRE \"Nadie\"\n"), beto("b", "NOMBRE \"Beto\"\n");
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(nadie.Arrancar());
    ASSERT_TRUE(nadie.Sale(AVISO_SIN_AVAHI));

    // It works as ever: a typed address connects.
    ASSERT_TRUE(nadie.Abrir_Agenda());
    ASSERT_TRUE(nadie.P().Pulsar("Agenda", "Añadir"));
    ASSERT_TRUE(nadie.P().Atspi({"escribir", "Añadir Peer", "IP", Red().Ip("b")}).Hecho());
    ASSERT_TRUE(nadie.P().Atspi({"escribir", "Añadir Peer", "Nick", "Beto"}).Hecho());
    ASSERT_TRUE(nadie.P().Pulsar("Añadir Peer", "Aceptar"));
    ASSERT_TRUE(nadie.P().Atspi({"elegir", "Agenda", "Contactos", "Beto"}).Hecho());
    ASSERT_TRUE(nadie.P().Pulsar("Agenda", "Conectar"));
    EXPECT_TRUE(nadie.Sale("Conexion con Beto establecida\n")) << nadie.Salida();
    std::this_thread::sleep_for(3500ms);  // a retry or two
    EXPECT_EQ(Contar(nadie.Salida(), AVISO_SIN_AVAHI), 1) << nadie.Salida();

    // The daemon comes: it announces and browses without being told.
    ASSERT_TRUE(Red().Iniciar_Avahi("n"));
    EXPECT_TRUE(Hasta([&] {
        for (const std::string &l : Red().Resueltos("a"))
            if (l.find(";Nadie;") != std::string::npos)
                return true;
        return false;
    }, 15000));
    Copia carla("c", "NOMBRE \"Carla\"\n");
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(nadie.Abrir_Agenda());
    EXPECT_TRUE(Hasta([&] { return nadie.Lista("Carla", Red().Ip("c")); }, 10000))
        << testing::PrintToString(nadie.Agenda());
    EXPECT_EQ(Contar(nadie.Salida(), AVISO_SIN_AVAHI), 1) << nadie.Salida();
    Red().Parar_Avahi("n");
}

TEST_F(Red_Local, ANickChangedInPreferencesShowsInTheOtherList)
{
    Copia ana("a", "NOMBRE \"Ana\"\n"), beto("b", "NOMBRE \"Beto\"\n");
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(Hasta([&] { return ana.Lista("Beto", Red().Ip("b")); }, 10000));

    ASSERT_TRUE(beto.P().Pulsar("Parlox", "Preferencias"));
    ASSERT_TRUE(beto.P().Atspi({"esperar", "Preferencias"}).Hecho());
    ASSERT_TRUE(beto.P().Atspi({"escribir", "Preferencias", "Nombre Personalizado", "Bea"}).Hecho());
    ASSERT_TRUE(beto.P().Pulsar("Preferencias", "Aceptar"));
    EXPECT_TRUE(Hasta([&] { return ana.Lista("Bea", Red().Ip("b")) && !ana.Lista("Beto", Red().Ip("b")); }, 10000))
        << testing::PrintToString(ana.Agenda());
}
