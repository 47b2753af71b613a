// The built program started as a user starts it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "entorno.hpp"
#include "programa.hpp"

#include <chrono>
#include <thread>

class Arranque : public testing::Test {
protected:
    Directorio_Temporal home, trabajo;
};

TEST_F(Arranque, CtrlQQuitsWithCodeZeroAndWritesTheConfiguration)
{
    Escribir_Fichero(trabajo.Fichero("stdout.txt"), "restos de otra ejecucion\n");
    Escribir_Fichero(trabajo.Fichero("stderr.txt"), "restos de otra ejecucion\n");
    Programa parlox(home.Ruta(), trabajo.Ruta());
    ASSERT_NE(parlox.Esperar_Ventana(), 0ul) << "the main window did not appear";

    std::string salida = Leer_Fichero(trabajo.Fichero("stdout.txt"));
    EXPECT_EQ(salida.find("restos"), std::string::npos) << "stdout.txt not truncated at start";
    EXPECT_EQ(Leer_Fichero(trabajo.Fichero("stderr.txt")).find("restos"), std::string::npos);
    std::string conf = home.Fichero(".parlox.conf");
    EXPECT_NE(salida.find("Abriendo configuracion de \"" + conf + "\""), std::string::npos) << salida;
    EXPECT_NE(salida.find("Fallo abriendo configuracion"), std::string::npos) << "first run has no file";

    parlox.Teclas("ctrl+q");
    EXPECT_EQ(parlox.Esperar_Salida(), 0);
    EXPECT_NE(Leer_Fichero(trabajo.Fichero("stdout.txt")).find("Guardando configuracion en \"" + conf + "\""),
              std::string::npos);
    EXPECT_EQ(Leer_Fichero(conf), "TIMEOUT_IN 200\nTIMEOUT_OUT 200\n");
}

TEST_F(Arranque, RunsWhenTheDiagnosticFilesCannotBeCreated)
{
    // A directory in the way makes opening either file fail, even for root.
    ASSERT_EQ(mkdir(trabajo.Fichero("stdout.txt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(trabajo.Fichero("stderr.txt").c_str(), 0755), 0);
    Programa parlox(home.Ruta(), trabajo.Ruta());
    ASSERT_NE(parlox.Esperar_Ventana(), 0ul);
    parlox.Teclas("ctrl+q");
    EXPECT_EQ(parlox.Esperar_Salida(), 0);
}

TEST_F(Arranque, SecondCopyCannotListenButKeepsRunningUntilQuit)
{
    Directorio_Temporal home2, trabajo2;
    Programa primera(home.Ruta(), trabajo.Ruta());
    ASSERT_NE(primera.Esperar_Ventana(), 0ul);
    ASSERT_EQ(Leer_Fichero(trabajo.Fichero("stdout.txt")).find("Fallo enlazando"), std::string::npos)
        << "port 64000 is taken inside the test's own network namespace";

    Programa segunda(home2.Ruta(), trabajo2.Ruta());
    ASSERT_NE(segunda.Esperar_Ventana(), 0ul);
    std::string salida2 = Leer_Fichero(trabajo2.Fichero("stdout.txt"));
    EXPECT_NE(salida2.find("Fallo enlazando el socket de escucha\n"), std::string::npos) << salida2;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a few ticks
    EXPECT_TRUE(primera.Vivo());
    EXPECT_TRUE(segunda.Vivo());

    segunda.Teclas("ctrl+q");
    EXPECT_EQ(segunda.Esperar_Salida(), 0);
    primera.Teclas("ctrl+q");
    EXPECT_EQ(primera.Esperar_Salida(), 0);
}
