// Files between real copies on test hosts (each with its own avahi-daemon, HOME and history),
// offered and taken through their windows as a user does:
//  1. N takers (1 unless given) of one file of M MiB (1000 unless given), pressing "Guardar" one
//     after the other: the time from the first press to each file whole on disk, the rate, the bytes
//     the one who offered put on its interface over the size of the file, and each copy's resident
//     memory before and at its peak.
//  2. resume: one taker of the same file killed (SIGKILL) once half of it is held, then started
//     again: the blocks fetched again beyond what the kill lost, from the bytes the one who offered
//     sent after the restart and the blocks the history held at the kill.
// Needs root; run through correr.sh with a window manager, the figures chosen by the environment:
//   TOMADORES=9 MIB=200 FIGURAS=1 bench/correr.sh --gestor build-bench/bench/archivos_sala
// (it runs as a test program does, on the tests' own start-up: a private home, the display checked).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archivos_copia.hpp"
#include "copia.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

static long long Numero(const std::string &s) { return s.empty() ? -1 : atoll(s.c_str()); }

static long long Enviados(Red_Avahi &red, const std::string &host)
{
    return Numero(Ejecutar(red.En(host) + "cat /sys/class/net/veth0/statistics/tx_bytes"));
}

// kB of VmRSS or VmHWM.
static long long Memoria(pid_t pid, const char *campo)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string linea;
    while (std::getline(f, linea))
        if (linea.rfind(campo, 0) == 0)
            return atoll(linea.c_str() + strlen(campo) + 1);
    return -1;
}

static bool Existe(const std::string &ruta) { return access(ruta.c_str(), F_OK) == 0; }

static void Escribir_Aleatorio(const std::string &ruta, long long mib)
{
    std::ofstream f(ruta, std::ios::binary);
    std::mt19937_64 azar(42);
    std::vector<std::uint64_t> bloque(1 << 17);
    for (long long i = 0; i < mib; i++) {
        for (auto &x : bloque)
            x = azar();
        f.write((const char *)bloque.data(), (std::streamsize)(bloque.size() * 8));
    }
}

static bool Sala_Entera(std::vector<Copia *> &copias, const std::vector<std::string> &nicks)
{
    for (std::size_t i = 0; i < copias.size(); i++) {
        std::vector<std::string> otros;
        for (std::size_t j = 0; j < copias.size(); j++)
            if (j != i)
                otros.push_back(nicks[j]);
        if (!copias[i]->Conectado_Con(otros))
            return false;
    }
    return true;
}

// Blocks the history of `c` holds of its one taking.
static long long Bloques_Tenidos(Copia &c)
{
    std::string fichero = c.home.Ruta() + "/.local/share/parlox/historial.sqlite3";
    sqlite3 *db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(fichero.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *c_ = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT bits FROM bloques_tomados", -1, &c_, nullptr) == SQLITE_OK &&
            sqlite3_step(c_) == SQLITE_ROW) {
            const unsigned char *b = (const unsigned char *)sqlite3_column_blob(c_, 0);
            n = 0;
            for (int i = 0; i < sqlite3_column_bytes(c_, 0); i++)
                n += __builtin_popcount(b[i]);
        }
        sqlite3_finalize(c_);
    }
    sqlite3_close(db);
    return n;
}

static const char *Entorno(const char *nombre, const char *defecto)
{
    const char *v = getenv(nombre);
    return v != nullptr && *v != '\0' ? v : defecto;
}

static int Medir()
{
    int tomadores = atoi(Entorno("TOMADORES", "1"));
    long long mib = atoll(Entorno("MIB", "1000"));
    std::string figuras = Entorno("FIGURAS", "12");
    std::vector<std::string> hosts = {"a"};
    for (int i = 0; i < std::max(tomadores, 1); i++)
        hosts.push_back(std::string(1, (char)('b' + i)));
    static Red_Avahi red(hosts);
    if (!red.Lista()) {
        fprintf(stderr, "no se pudo montar la red de pruebas: %s\n", red.Error().c_str());
        return 1;
    }
    Directorio_Temporal datos;
    std::string fichero = datos.Fichero("grande.bin");
    Escribir_Aleatorio(fichero, mib);
    long long tamanho = mib << 20;

    if (figuras.find('1') != std::string::npos) {
        std::vector<Copia *> copias;
        std::vector<std::string> nicks;
        for (std::size_t i = 0; i <= (std::size_t)tomadores; i++) {
            nicks.push_back(i == 0 ? "Ana" : "T" + std::to_string(i));
            copias.push_back(new Copia(red, hosts[i], Conf(nicks.back())));
            if (!copias.back()->Arrancar())
                return 1;
        }
        if (!Hasta([&] { return Sala_Entera(copias, nicks); }, 60000)) {
            fprintf(stderr, "la sala no se formo\n");
            return 1;
        }
        std::vector<long long> antes;
        for (Copia *c : copias)
            antes.push_back(Memoria(c->P().Pid(), "VmRSS:"));
        if (!Ofrecer(*copias[0], fichero))
            return 1;
        for (std::size_t i = 1; i < copias.size(); i++)
            if (!Hasta([&] { return copias[i]->P().Conversacion().find("ofrece \u00abgrande.bin\u00bb") != std::string::npos; },
                       120000))
                return 1;
        long long enviados = Enviados(red, "a");
        auto t0 = Reloj::now();
        for (std::size_t i = 1; i < copias.size(); i++)
            if (!Guardar(*copias[i], "grande.bin"))
                return 1;
        std::vector<double> acabado(copias.size(), -1);
        Hasta([&] {
            bool todos = true;
            for (std::size_t i = 1; i < copias.size(); i++) {
                if (acabado[i] < 0 && Existe(Recibido(*copias[i], "Ana", "grande.bin")))
                    acabado[i] = std::chrono::duration<double>(Reloj::now() - t0).count();
                todos = todos && acabado[i] >= 0;
            }
            return todos;
        }, 1800000);
        long long puestos = Enviados(red, "a") - enviados;
        printf("1. %d tomadores de %lld MiB\n", tomadores, mib);
        for (std::size_t i = 1; i < copias.size(); i++)
            printf("   %s: %.1f s, %.1f MiB/s\n", nicks[i].c_str(), acabado[i], acabado[i] > 0 ? mib / acabado[i] : 0.0);
        printf("   quien ofrece puso %.2f veces el archivo en su interfaz\n", (double)puestos / (double)tamanho);
        for (std::size_t i = 0; i < copias.size(); i++)
            printf("   %s: memoria %lld kB antes, pico %lld kB (+%lld kB)\n", nicks[i].c_str(), antes[i],
                   Memoria(copias[i]->P().Pid(), "VmHWM:"), Memoria(copias[i]->P().Pid(), "VmHWM:") - antes[i]);
        for (Copia *c : copias)
            delete c;
    }

    if (figuras.find('2') != std::string::npos) {
        Copia ana(red, "a", Conf("Ana")), beto(red, "b", Conf("Beto"));
        if (!ana.Arrancar() || !beto.Arrancar())
            return 1;
        std::vector<Copia *> dos = {&ana, &beto};
        if (!Hasta([&] { return Sala_Entera(dos, {"Ana", "Beto"}); }, 60000) || !Ofrecer(ana, fichero) ||
            !Hasta([&] { return beto.P().Conversacion().find("ofrece \u00abgrande.bin\u00bb") != std::string::npos; }, 120000))
            return 1;
        // Slowed so that the half is seen on its way.
        Ejecutar(red.En("a") + "tc qdisc add dev veth0 root tbf rate 400mbit burst 256kbit latency 400ms");
        if (!Guardar(beto, "grande.bin"))
            return 1;
        long long total_bloques = 0;
        long long tam_bloque = 1 << 20;
        while (((tamanho + tam_bloque - 1) / tam_bloque) > 65536)
            tam_bloque *= 2;
        total_bloques = (tamanho + tam_bloque - 1) / tam_bloque;
        long long tenidos = 0;
        Hasta([&] { return (tenidos = Bloques_Tenidos(beto)) >= total_bloques / 2; }, 600000);
        kill(beto.P().Pid(), SIGKILL);
        beto.P().Esperar_Salida();
        tenidos = Bloques_Tenidos(beto);
        Ejecutar(red.En("a") + "tc qdisc del dev veth0 root");
        long long enviados = Enviados(red, "a");
        beto.Arrancar();
        Hasta([&] { return Existe(Recibido(beto, "Ana", "grande.bin")); }, 1800000);
        long long puestos = Enviados(red, "a") - enviados;
        double otra_vez = (double)(puestos - (total_bloques - tenidos) * tam_bloque) / (double)tam_bloque;
        printf("2. reanudar: %lld de %lld bloques tenidos al matar; tras arrancar, %.1f MiB enviados: %.1f bloques "
               "de mas (incluidas las cabeceras de TLS y TCP)\n",
               tenidos, total_bloques, puestos / 1048576.0, otra_vez);
    }
    return 0;
}

TEST(Archivos_Sala, Medir) { EXPECT_EQ(0, Medir()); }
