// Building an offer's manifest (Preparar_Manifiesto: walk, one read of each file, its SHA-256 and
// its block hashes) beside `sha256sum` over the same files, for a folder of 1,000 small files and
// for one large file. Both read from the page cache (a first untimed run of each warms it), so the
// figures are of hashing and walking, not of the disk. Also the longest main-loop iteration while a
// build runs (the gap between two runs of a 10 ms timeout), and the time to encode and to read back
// the largest manifest a peer may send.
//   bench/correr.sh build-bench/bench/hash_carpeta [VUELTAS] [MiB DEL GRANDE] [CARPETA]
// CARPETA (default: the private /tmp, a tmpfs) holds the files while it runs.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "manifiesto.hpp"

static double Ahora()
{
    return g_get_monotonic_time() / 1e6;
}

static double Cpu_Proceso()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void Escribir(const std::string &ruta, guint64 tamanho, guint32 semilla)
{
    int fd = open(ruta.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        perror(ruta.c_str());
        exit(1);
    }
    std::vector<guint32> area(1 << 18);  // 1 MiB
    guint64 hecho = 0;
    while (hecho < tamanho) {
        for (guint32 &x : area)
            x = semilla = semilla * 1664525u + 1013904223u;
        size_t n = (size_t)std::min<guint64>(tamanho - hecho, area.size() * 4);
        if (write(fd, area.data(), n) != (ssize_t)n) {
            perror("write");
            exit(1);
        }
        hecho += n;
    }
    close(fd);
}

static bool terminado;
static gint64 ultimo_latido, peor_latido;

static gboolean Latido(gpointer)
{
    gint64 ahora = g_get_monotonic_time();
    peor_latido = std::max(peor_latido, ahora - ultimo_latido);
    ultimo_latido = ahora;
    return G_SOURCE_CONTINUE;
}

static void Al_Terminar(Manifiesto *m, Origen_Manifiesto *o, const char *motivo, gpointer)
{
    if (m == NULL) {
        fprintf(stderr, "hash_carpeta: %s\n", motivo);
        exit(1);
    }
    Liberar_Manifiesto(m);
    Liberar_Origen(o);
    terminado = true;
}

struct Medida {
    double segundos, cpu;
};

static Medida Preparar(const std::vector<std::string> &rutas)
{
    std::vector<const char *> p;
    for (const std::string &r : rutas)
        p.push_back(r.c_str());
    terminado = false;
    double inicio = Ahora(), cpu = Cpu_Proceso();
    ultimo_latido = g_get_monotonic_time();
    guint latido = g_timeout_add(10, Latido, NULL);
    Preparar_Manifiesto(p.data(), (int)p.size(), NULL, Al_Terminar, NULL);
    while (!terminado)
        g_main_context_iteration(NULL, TRUE);
    g_source_remove(latido);
    return {Ahora() - inicio, Cpu_Proceso() - cpu};
}

static Medida Sha256sum(const std::vector<std::string> &archivos)
{
    std::vector<char *> argv = {(char *)"sha256sum"};
    for (const std::string &a : archivos)
        argv.push_back((char *)a.c_str());
    argv.push_back(NULL);
    double inicio = Ahora();
    GError *error = NULL;
    gint estado;
    if (!g_spawn_sync(NULL, argv.data(), NULL, (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), NULL, NULL,
                      NULL, NULL, &estado, &error) ||
        estado != 0) {
        fprintf(stderr, "hash_carpeta: sha256sum falló\n");
        exit(1);
    }
    return {Ahora() - inicio, 0};
}

static double Mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static void Comparar(const char *que, const std::vector<std::string> &para_preparar, const std::vector<std::string> &archivos,
                     guint64 bytes, int vueltas)
{
    Preparar(para_preparar);  // warms the page cache
    Sha256sum(archivos);
    std::vector<double> nuestro, cpu, suyo, ratios;
    peor_latido = 0;
    for (int i = 0; i < vueltas; i++) {
        Medida a = Preparar(para_preparar);
        Medida b = Sha256sum(archivos);
        nuestro.push_back(a.segundos);
        cpu.push_back(a.cpu);
        suyo.push_back(b.segundos);
        ratios.push_back(b.segundos / a.segundos);
    }
    double mb = bytes / 1e6;
    printf("%s: %.1f MB\n", que, mb);
    printf("  Preparar_Manifiesto  %7.1f ms  %7.0f MB/s  (CPU %.1f ms)\n", Mediana(nuestro) * 1e3, mb / Mediana(nuestro),
           Mediana(cpu) * 1e3);
    printf("  sha256sum            %7.1f ms  %7.0f MB/s\n", Mediana(suyo) * 1e3, mb / Mediana(suyo));
    printf("  rate vs sha256sum: %.2fx (median of %d paired runs; %.2f-%.2f)\n", Mediana(ratios), vueltas,
           *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    printf("  longest main-loop iteration meanwhile: %.1f ms\n", peor_latido / 1e3);
}

// The largest manifest a peer may send (10,000 entries with paths of 100 bytes, 65,536 blocks):
// how long encoding and reading it back take on the calling thread.
static void Manifiesto_Mayor(int vueltas)
{
    Manifiesto *m = g_new0(Manifiesto, 1);
    g_strlcpy(m->nombre, "carpeta", sizeof m->nombre);
    m->num_entradas = MAX_ENTRADAS_OFERTA;
    m->entradas = g_new0(Entrada_Manifiesto, m->num_entradas);
    std::vector<guint64> tamanhos;
    for (int i = 0; i < m->num_entradas; i++) {
        char ruta[128];
        g_snprintf(ruta, sizeof ruta, "carpeta/%04d/%0*d", i / 100, 100 - 13, i);
        m->entradas[i].ruta = g_strdup(ruta);
        // 5,553 files of 11 blocks, one of 7 and 4,446 of one: 65,536 blocks of 1 MiB.
        guint64 bloques = i < 5553 ? 11 : i == 5553 ? 7 : 1;
        m->entradas[i].tamanho = bloques * BLOQUE_MINIMO;
        tamanhos.push_back(m->entradas[i].tamanho);
        m->total += m->entradas[i].tamanho;
    }
    m->tam_bloque = Tam_Bloque_Oferta(tamanhos.data(), m->num_entradas);
    for (int i = 0; i < m->num_entradas; i++) {
        m->entradas[i].primer_bloque = m->num_bloques;
        m->entradas[i].num_bloques = Bloques_Archivo(m->entradas[i].tamanho, m->tam_bloque);
        m->num_bloques += m->entradas[i].num_bloques;
    }
    m->hashes_bloques = (guint8 *)g_malloc0((gsize)m->num_bloques * LONG_HASH_ARCHIVO);
    std::vector<double> codificar, decodificar;
    gsize largo = 0;
    for (int v = 0; v < vueltas; v++) {
        double t0 = Ahora();
        guint8 *bytes = Codificar_Manifiesto(m, &largo);
        double t1 = Ahora();
        char motivo[TAM_MOTIVO_MANIFIESTO];
        Manifiesto *leido = Decodificar_Manifiesto(bytes, largo, motivo, sizeof motivo);
        double t2 = Ahora();
        if (leido == NULL) {
            fprintf(stderr, "hash_carpeta: %s\n", motivo);
            exit(1);
        }
        Liberar_Manifiesto(leido);
        g_free(bytes);
        codificar.push_back(t1 - t0);
        decodificar.push_back(t2 - t1);
    }
    printf("the largest manifest: %u entries, %u blocks, %.2f MB encoded\n", (unsigned)m->num_entradas, m->num_bloques,
           largo / 1e6);
    printf("  encoding %.1f ms, reading back %.1f ms (medians of %d)\n", Mediana(codificar) * 1e3,
           Mediana(decodificar) * 1e3, vueltas);
    Liberar_Manifiesto(m);
}

int main(int argc, char **argv)
{
    int vueltas = argc > 1 ? atoi(argv[1]) : 5;
    guint64 mib_grande = argc > 2 ? strtoull(argv[2], NULL, 10) : 1024;
    std::string raiz = argc > 3 ? argv[3] : g_get_tmp_dir();
    std::string plantilla = raiz + "/hash-carpeta-XXXXXX";
    if (g_mkdtemp(plantilla.data()) == NULL) {
        perror(plantilla.c_str());
        return 1;
    }
    const std::string dir = plantilla;
    const std::string pequenhos = dir + "/pequenhos";
    g_mkdir_with_parents(pequenhos.c_str(), 0755);
    std::vector<std::string> archivos;
    guint64 bytes = 0;
    guint32 semilla = 7;
    for (int i = 0; i < 1000; i++) {
        semilla = semilla * 1664525u + 1013904223u;
        guint64 tamanho = 1024 + semilla % (64 * 1024);  // 1 to 65 KiB
        char nombre[32];
        g_snprintf(nombre, sizeof nombre, "/%04d.dat", i);
        archivos.push_back(pequenhos + nombre);
        Escribir(archivos.back(), tamanho, semilla);
        bytes += tamanho;
    }
    std::sort(archivos.begin(), archivos.end());
    Comparar("1,000 small files (a folder)", {pequenhos}, archivos, bytes, vueltas);

    const std::string grande = dir + "/grande.iso";
    Escribir(grande, mib_grande << 20, 11);
    Comparar("one large file", {grande}, {grande}, mib_grande << 20, vueltas);

    Manifiesto_Mayor(vueltas);

    std::string orden = "rm -rf '" + dir + "'";
    return system(orden.c_str()) == 0 ? 0 : 1;
}
