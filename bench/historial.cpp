// The history's costs over a large file made by tools/generar_historial:
//   - start-up of the built program to its mapped main window with that history and with an empty
//     one, taking turns in one run (needs a display with no window manager: bench/correr.sh);
//   - the first page of a search for a rare word, a common one, a prefix and none, read as the
//     window reads it (on the calling thread);
//   - the same searches as the window makes them, off the main loop (historial_busqueda): the time
//     to the first rows and to the whole page, and the main loop's longest turn meanwhile;
//   - what a one-letter prefix costs the index when taken as a prefix (it is searched as a word);
//   - the calling thread's cost to keep one line (the write itself is the worker's);
//   - the identity read at start (the author id, the last number, the day's identified lines, up to
//     MAX_LINEAS_IDENTIDAD): from the opening to the callback, and the longest main-loop turn meanwhile;
//   - bytes on disk per line against the bytes of its text.
//
//   historial PROGRAMA DATOS [RONDAS | --identidad | --busquedas]
//       DATOS holds parlox/historial.sqlite3 (generar_historial DATOS 1000000 "" 20000).
#include <X11/Xlib.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/carga/mapeo_x11.hpp"
#include "comun.hpp"
#include "configuracion.hpp"
#include "historial.hpp"
#include "historial_busqueda.hpp"
#include "historial_lineas.hpp"

using Reloj = std::chrono::steady_clock;

static double Ms_Desde(Reloj::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
}

// Starts the program with HOME=`home` and XDG_DATA_HOME=`datos`; its pid.
static pid_t Lanzar(const std::string &programa, const std::string &home, const std::string &datos)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", datos.c_str(), 1);
        if (chdir(home.c_str()) != 0)
            _exit(127);
        execl(programa.c_str(), programa.c_str(), (char *)NULL);
        _exit(127);
    }
    return pid;
}

static void Parar(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

static int Arranque(const std::string &programa, const std::string &lleno, int rondas)
{
    Display *pantalla = XOpenDisplay(NULL);
    if (pantalla == NULL) {
        fprintf(stderr, "Sin pantalla X\n");
        return 1;
    }
    XSelectInput(pantalla, DefaultRootWindow(pantalla), SubstructureNotifyMask);
    char plantilla[] = "/tmp/parlox-bench-historial-XXXXXX";
    std::string home = mkdtemp(plantilla);
    std::string vacio = home + "/vacio";
    struct {
        const char *etiqueta;
        std::string datos;
        std::vector<double> ms;
    } casos[2] = {{"con 1e6 lineas", lleno, {}}, {"vacio", vacio, {}}};
    std::vector<double> cocientes;
    for (int ronda = -1; ronda < rondas; ronda++) {  // one untimed round: warm caches
        double ms[2];
        for (int k = 0; k < 2; k++) {
            int i = (ronda + k + 2) % 2;  // which goes first alternates
            XSync(pantalla, True);
            auto t0 = Reloj::now();
            pid_t pid = Lanzar(programa, home, casos[i].datos);
            ms[i] = Esperar_Mapeo(pantalla, "Parlox", t0, 15000);
            g_usleep(700 * 1000);  // the earlier lines read and shown
            Parar(pid);
            if (ms[i] < 0) {
                fprintf(stderr, "la ventana no se mapeo\n");
                return 1;
            }
            g_usleep(200 * 1000);
        }
        if (ronda < 0)
            continue;
        for (int i = 0; i < 2; i++)
            casos[i].ms.push_back(ms[i]);
        cocientes.push_back(ms[0] / ms[1]);
        printf("ronda %d: con historial %.1f ms, vacio %.1f ms\n", ronda, ms[0], ms[1]);
    }
    printf("arranque_con_historial_ms_mediana %.1f\n", Mediana(casos[0].ms));
    printf("arranque_vacio_ms_mediana %.1f\n", Mediana(casos[1].ms));
    printf("arranque_cociente_por_ronda_mediana %.3f  (objetivo <= 1.05)\n", Mediana(cocientes));
    XCloseDisplay(pantalla);
    std::string orden = "rm -rf '" + home + "'";
    return system(orden.c_str()) == 0 ? 0 : 1;
}

// Opens the history of `lleno` and waits until it can be read.
static void Abrir_Lleno(const std::string &lleno)
{
    g_setenv("XDG_DATA_HOME", lleno.c_str(), TRUE);
    Iniciar_Historial(LLAVE_HANDSHAKE, NULL, NULL);
    GPtrArray *prueba = NULL;
    for (int i = 0; i < 500 && (prueba = Buscar_Historial(LLAVE_HANDSHAKE, "", 0, 1)) == NULL; i++)
        g_usleep(10000);
    if (prueba == NULL) {
        fprintf(stderr, "el historial no se abrio\n");
        exit(1);
    }
    Liberar_Lineas(prueba);
}

static void Busquedas(const std::string &lleno)
{
    Abrir_Lleno(lleno);
    const char *busquedas[] = {"ornitorrinco", "hola", "ma*", "hola ma*", ""};
    for (const char *b : busquedas) {
        std::vector<double> ms;
        guint filas = 0;
        gint64 ultimo = 0;
        for (int i = 0; i < 41; i++) {
            auto t0 = Reloj::now();
            GPtrArray *pagina = Buscar_Historial(LLAVE_HANDSHAKE, b, 0, LINEAS_POR_PAGINA);
            double t = Ms_Desde(t0);
            if (i > 0)  // the first warms the cache
                ms.push_back(t);
            filas = pagina ? pagina->len : 0;
            if (pagina && pagina->len > 0)
                ultimo = ((Linea_Historial *)pagina->pdata[pagina->len - 1])->id;
            if (pagina)
                Liberar_Lineas(pagina);
        }
        // A page deep in the file, from the keyset of the first.
        std::vector<double> ms_siguiente;
        for (int i = 0; i < 20; i++) {
            auto t0 = Reloj::now();
            GPtrArray *pagina = Buscar_Historial(LLAVE_HANDSHAKE, b, ultimo / 2, LINEAS_POR_PAGINA);
            ms_siguiente.push_back(Ms_Desde(t0));
            if (pagina)
                Liberar_Lineas(pagina);
        }
        std::sort(ms.begin(), ms.end());
        printf("busqueda [%s]: %u filas, primera pagina mediana %.2f ms (max %.2f); a mitad del fichero %.2f ms\n", b,
               filas, Mediana(ms), ms.back(), Mediana(ms_siguiente));
    }
    Terminar_Historial(5000);
}

// The index alone, as a page's query reads it, for one-letter prefixes taken as prefixes: what
// `t*` cost the window before it was searched as a word, and off the main loop.
static void Prefijos_De_Una_Letra(const std::string &lleno)
{
    std::string ruta = lleno + "/parlox/historial.sqlite3";
    sqlite3 *db;
    sqlite3_open_v2(ruta.c_str(), &db, SQLITE_OPEN_READONLY, NULL);
    for (const char *fts : {"\"t\"*", "\"m\"* AND \"p\"*", "\"ma\"*"}) {
        std::vector<double> ms;
        int filas = 0;
        for (int i = 0; i < 11; i++) {
            sqlite3_stmt *consulta;
            auto t0 = Reloj::now();
            sqlite3_prepare_v2(db, "SELECT rowid FROM busqueda WHERE busqueda MATCH ? ORDER BY rowid DESC LIMIT 50",
                               -1, &consulta, NULL);
            sqlite3_bind_text(consulta, 1, fts, -1, SQLITE_STATIC);
            filas = 0;
            while (sqlite3_step(consulta) == SQLITE_ROW)
                filas++;
            sqlite3_finalize(consulta);
            if (i > 0)
                ms.push_back(Ms_Desde(t0));
        }
        printf("indice solo, [%s] como prefijo: %d filas, mediana %.1f ms (max %.1f)\n", fts, filas, Mediana(ms),
               *std::max_element(ms.begin(), ms.end()));
    }
    sqlite3_close(db);
}

struct Pagina_Fondo {
    Reloj::time_point inicio;
    double ms_primeras = -1, ms_hecha = -1;
    guint filas = 0;
    int acabada = 0;
};

static void Parte_Hallada(GPtrArray *lineas, Estado_Busqueda estado, gpointer datos)
{
    auto *p = (Pagina_Fondo *)datos;
    p->filas += lineas->len;
    if (lineas->len > 0 && p->ms_primeras < 0)
        p->ms_primeras = Ms_Desde(p->inicio);
    if (estado != BUSQUEDA_SIGUE) {
        p->ms_hecha = Ms_Desde(p->inicio);
        p->acabada = estado == BUSQUEDA_HECHA ? 1 : -1;
    }
}

// The first page of each search as the window asks for it: read on the search's thread, its rows
// handed to the main loop in parts. The main loop's longest turn is its own work in one iteration.
static void Busquedas_En_Segundo_Plano(const std::string &lleno)
{
    Abrir_Lleno(lleno);
    const char *busquedas[] = {"t*", "m* p*", "ma*", "hola", "ornitorrinco", "hola ma*", ""};
    for (const char *b : busquedas) {
        std::vector<double> primeras, hecha, turno;
        guint filas = 0;
        for (int i = 0; i < 21; i++) {
            Pagina_Fondo p;
            p.inicio = Reloj::now();
            Buscar_En_Segundo_Plano(LLAVE_HANDSHAKE, b, 0, LINEAS_POR_PAGINA, Parte_Hallada, &p);
            double peor = 0;
            while (!p.acabada && Ms_Desde(p.inicio) < 30000) {
                auto t1 = Reloj::now();
                if (g_main_context_iteration(NULL, FALSE))
                    peor = std::max(peor, Ms_Desde(t1));
                else
                    g_usleep(200);
            }
            if (p.acabada != 1) {
                fprintf(stderr, "la busqueda [%s] no acabo\n", b);
                exit(1);
            }
            if (i == 0)  // the first warms the cache
                continue;
            filas = p.filas;
            primeras.push_back(p.ms_primeras >= 0 ? p.ms_primeras : p.ms_hecha);
            hecha.push_back(p.ms_hecha);
            turno.push_back(peor);
        }
        printf("busqueda en segundo plano [%s]: %u filas, primeras filas mediana %.2f ms, pagina entera %.2f ms (max "
               "%.2f); turno mas largo del bucle mediana %.3f ms (max %.3f)\n",
               b, filas, Mediana(primeras), Mediana(hecha), *std::max_element(hecha.begin(), hecha.end()),
               Mediana(turno), *std::max_element(turno.begin(), turno.end()));
    }
    Terminar_Historial(5000);
}

static void Coste_Por_Linea()
{
    char plantilla[] = "/tmp/parlox-bench-lineas-XXXXXX";
    std::string dir = mkdtemp(plantilla);
    g_setenv("XDG_DATA_HOME", dir.c_str(), TRUE);
    Iniciar_Historial(LLAVE_HANDSHAKE, NULL, NULL);
    Vaciar_Historial(5000);
    const char *texto = "hola a todos, esta es una linea de sesenta bytes de charla..";
    std::vector<double> us;
    for (int tanda = 0; tanda < 50; tanda++) {
        auto t0 = Reloj::now();
        for (int i = 0; i < 200; i++)
            Guardar_Linea(LLAVE_HANDSHAKE, "pepe", texto, 0, 1);
        us.push_back(Ms_Desde(t0) * 1000 / 200);
        g_usleep(20 * 1000);  // as lines come in a chat: the worker writes meanwhile
    }
    auto t0 = Reloj::now();
    bool vacio = Vaciar_Historial(60000);
    printf("guardar una linea, hilo principal: mediana %.2f us por linea (tandas de 200; max %.2f)  (objetivo < 50)\n",
           Mediana(us), *std::max_element(us.begin(), us.end()));
    printf("  el hilo de escritura termino %s %.0f ms despues de la ultima\n", vacio ? "" : "NO", Ms_Desde(t0));
    Terminar_Historial(5000);
    std::string orden = "rm -rf '" + dir + "'";
    if (system(orden.c_str()) != 0)
        fprintf(stderr, "no se borro %s\n", dir.c_str());
}

static int identidad_lineas = -1;
static guint64 identidad_ultima;

static void Recibir_Identidad(const Identidad_Historial *identidad)
{
    identidad_lineas = (int)identidad->lineas->len;
    identidad_ultima = identidad->ultima_secuencia;
}

static void Identidad_Al_Arrancar(const std::string &lleno)
{
    g_setenv("XDG_DATA_HOME", lleno.c_str(), TRUE);
    Set_Al_Leer_Identidad(Recibir_Identidad);
    std::vector<double> ms, turno_max;
    for (int i = 0; i < 21; i++) {  // the first warms the cache
        identidad_lineas = -1;
        auto t0 = Reloj::now();
        Iniciar_Historial(LLAVE_HANDSHAKE, NULL, NULL);
        double peor = 0;
        while (identidad_lineas < 0 && Ms_Desde(t0) < 30000) {
            auto t1 = Reloj::now();
            if (g_main_context_iteration(NULL, FALSE))  // the turn's own work, not the wait for it
                peor = std::max(peor, Ms_Desde(t1));
            else
                g_usleep(200);
        }
        double t = Ms_Desde(t0);
        Terminar_Historial(5000);
        if (i == 0) {
            printf("identidad al arrancar, primera apertura (la que migra un fichero de la version 1): %.1f ms\n", t);
            continue;
        }
        ms.push_back(t);
        turno_max.push_back(peor);
    }
    Set_Al_Leer_Identidad(NULL);
    printf("identidad al arrancar: %d lineas identificadas, ultima %llu; de abrir a recibirla mediana %.1f ms (max %.1f);"
           " turno mas largo del bucle mediana %.2f ms (max %.2f)\n",
           identidad_lineas, (unsigned long long)identidad_ultima, Mediana(ms), *std::max_element(ms.begin(), ms.end()),
           Mediana(turno_max), *std::max_element(turno_max.begin(), turno_max.end()));
}

static long long Tamanho(const std::string &ruta)
{
    struct stat datos;
    return stat(ruta.c_str(), &datos) == 0 ? (long long)datos.st_size : 0;
}

static void Bytes_Por_Linea(const std::string &lleno)
{
    std::string ruta = lleno + "/parlox/historial.sqlite3";
    sqlite3 *db;
    sqlite3_open_v2(ruta.c_str(), &db, SQLITE_OPEN_READONLY, NULL);
    sqlite3_stmt *consulta;
    sqlite3_prepare_v2(db, "SELECT count(*), sum(length(CAST(texto AS BLOB))), sum(length(CAST(nick AS BLOB))) FROM lineas",
                       -1, &consulta, NULL);
    sqlite3_step(consulta);
    double lineas = sqlite3_column_double(consulta, 0), texto = sqlite3_column_double(consulta, 1),
           nicks = sqlite3_column_double(consulta, 2);
    sqlite3_finalize(consulta);
    sqlite3_close(db);
    long long disco = Tamanho(ruta) + Tamanho(ruta + "-wal");
    printf("en disco: %.0f lineas, %lld bytes: %.1f bytes por linea; texto %.1f bytes y nick %.1f por linea (%.2fx el "
           "texto)\n",
           lineas, disco, disco / lineas, texto / lineas, nicks / lineas, disco / texto);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "uso: %s PROGRAMA DATOS [RONDAS]\n", argv[0]);
        return 2;
    }
    std::string programa = argv[1], lleno = argv[2];
    int rondas = argc > 3 ? atoi(argv[3]) : 10;  // --identidad: 0, and no start-up rounds
    Bytes_Por_Linea(lleno);
    Identidad_Al_Arrancar(lleno);  // first: its first opening is the one that migrates an older file
    if (argc > 3 && strcmp(argv[3], "--identidad") == 0)
        return 0;  // that alone, with no display
    Busquedas(lleno);
    Busquedas_En_Segundo_Plano(lleno);
    Prefijos_De_Una_Letra(lleno);
    if (argc > 3 && strcmp(argv[3], "--busquedas") == 0)
        return 0;
    Coste_Por_Linea();
    return Arranque(programa, lleno, rondas);
}
