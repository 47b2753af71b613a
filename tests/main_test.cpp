// The built program started as a user starts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entorno.hpp"
#include "programa.hpp"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

// Runs the built program in a new home and work directory for each test, so no settings or output
// files are left from an earlier one. A typical test waits for the window, reads what the program
// wrote to stdout.txt and stderr.txt in the work directory, sends Ctrl+Q and checks the exit code.
// The settings file is written on the way out, so it is read after Esperar_Salida.
class Arranque : public testing::Test {
protected:
    Directorio_Temporal home, trabajo;
};

TEST_F(Arranque, CtrlQQuitsWithCodeZeroAndWritesTheConfiguration)
{
    // Old text in both files, so that finding none of it later shows they were emptied and not
    // appended to.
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
    // The first copy's window must be up before the second starts, as that settles which of the
    // two holds the port. Separate homes and work directories keep their files apart.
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

// Closes this process's standard output and error for a scope, so that a program started inside it
// begins with both closed, as some launchers start it.
class Flujos_Cerrados {
public:
    Flujos_Cerrados()
    {
        // Text still buffered has to go out while the descriptors are open.
        fflush(stdout);
        fflush(stderr);
        // The 3 asks for a copy numbered 3 or higher, clear of the standard descriptors;
        // close-on-exec keeps the copies out of the program started meanwhile, which would
        // otherwise inherit them.
        salida = fcntl(1, F_DUPFD_CLOEXEC, 3);
        error = fcntl(2, F_DUPFD_CLOEXEC, 3);
        close(1);
        close(2);
    }
    ~Flujos_Cerrados()
    {
        dup2(salida, 1);
        dup2(error, 2);
        close(salida);
        close(error);
    }

private:
    int salida, error;
};

static std::string Destino_Descriptor(pid_t pid, int fd)
{
    char destino[PATH_MAX];
    std::string enlace = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink adds no ending zero, so the string is built from the length it returns. If the
    // descriptor is closed the link does not exist and the result is "(cerrado)".
    ssize_t n = readlink(enlace.c_str(), destino, sizeof destino - 1);
    return n < 0 ? "(cerrado)" : std::string(destino, (size_t)n);
}

static std::string Ruta_Real(const std::string &ruta)
{
    char real[PATH_MAX];
    // The links in /proc name the resolved path, so a directory reached through a symbolic link
    // would not compare equal without this. A path that cannot be resolved comes back as given.
    return realpath(ruta.c_str(), real) ? real : ruta;
}

TEST_F(Arranque, StartedWithOutputAndErrorClosedWritesOnlyIntoTheFiles)
{
    struct Caso {
        const char *que;
        bool ficheros_bloqueados;  // directories in the way of both files
    } casos[] = {
        {"the files can be created", false},
        {"the files cannot be created: nothing lands in a socket either", true},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        Directorio_Temporal home_caso, trabajo_caso;
        std::string salida = Ruta_Real(trabajo_caso.Ruta()) + "/stdout.txt";
        std::string errores = Ruta_Real(trabajo_caso.Ruta()) + "/stderr.txt";
        if (caso.ficheros_bloqueados) {
            ASSERT_EQ(mkdir(salida.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(errores.c_str(), 0755), 0);
        }
        // Declared outside the block so that the program outlives it: it starts with both streams
        // closed, and the test has its own back before the first check on the program can print a
        // failure.
        std::unique_ptr<Programa> parlox;
        {
            Flujos_Cerrados cerrados;
            parlox = std::make_unique<Programa>(home_caso.Ruta(), trabajo_caso.Ruta());
        }
        ASSERT_NE(parlox->Esperar_Ventana(), 0ul) << "the main window did not appear";
        // Descriptors 1 and 2 must be in use in both cases. A number left free could go to the
        // next file or socket the program opens, and its printed text would end up there.
        EXPECT_EQ(Destino_Descriptor(parlox->Pid(), 1), caso.ficheros_bloqueados ? "/dev/null" : salida);
        EXPECT_EQ(Destino_Descriptor(parlox->Pid(), 2), caso.ficheros_bloqueados ? "/dev/null" : errores);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // a few ticks
        EXPECT_TRUE(parlox->Vivo());

        parlox->Teclas("ctrl+q");
        EXPECT_EQ(parlox->Esperar_Salida(), 0);
        std::string conf = home_caso.Fichero(".parlox.conf");
        EXPECT_EQ(Leer_Fichero(conf), "TIMEOUT_IN 200\nTIMEOUT_OUT 200\n");
        if (!caso.ficheros_bloqueados) {
            std::string texto = Leer_Fichero(salida);
            EXPECT_NE(texto.find("Abriendo configuracion de \"" + conf + "\"\n"), std::string::npos) << texto;
            EXPECT_NE(texto.find("Guardando configuracion en \"" + conf + "\"\n"), std::string::npos) << texto;
        }
    }
}
