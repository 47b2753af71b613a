// An offer's manifest: built from real files on a thread (hashes against sha256sum, what a folder
// walk takes and leaves out, what it refuses), its encoded form read back, every malformed form a
// peer could send refused, and the offered files served only while they are what was hashed.
#include "manifiesto.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "entorno.hpp"
#include "programa.hpp"

namespace {

// Held in 64 bits so that products such as 768 * MiB or b * MiB, with a 32-bit b, cannot overflow.
constexpr guint64 MiB = 1ULL << 20;

// The length is given explicitly because a hash may hold zero bytes, which would end a C string
// early.
std::string Hex_Hash(const guint8 *hash) { return Hex(std::string((const char *)hash, LONG_HASH_ARCHIVO)); }

// sha256sum's verdict on what the shell command `orden` prints.
std::string Sha256sum(const std::string &orden)
{
    std::string salida = Ejecutar(orden + " | sha256sum");
    // sha256sum prints 64 hex digits and then the name of its input, "-" for a pipe; only the
    // digits are kept.
    return salida.substr(0, 64);
}

// The same size and seed give the same bytes on every run. With seed 5, byte 0 is 5 >> 13 = 0 and
// byte 1 is 2654435766 >> 13 = 324027, whose low eight bits are 187.
std::string Bytes(size_t n, unsigned semilla)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 2654435761u + semilla) >> 13);
    return s;
}

// What one build reported, passed as `datos` to both callbacks. It owns the manifest and the
// origin it receives, and it has to outlive the build, or be outlived by nothing that can still
// call back.
struct Resultado_Preparacion {
    bool terminado = false;
    Manifiesto *manifiesto = nullptr;
    Origen_Manifiesto *origen = nullptr;
    std::string motivo;
    // Pairs of bytes done and total bytes, in order of arrival.
    std::vector<std::pair<guint64, guint64>> progresos;
    // Arrival times in microseconds; entry i belongs to entry i of `progresos`.
    std::vector<gint64> momentos;
    ~Resultado_Preparacion()
    {
        // After a refusal or a cancelled build both pointers are still null, so both release
        // functions are called with null here.
        Liberar_Manifiesto(manifiesto);
        Liberar_Origen(origen);
    }
};

void Al_Progresar(guint64 hechos, guint64 total, gpointer datos)
{
    auto *r = (Resultado_Preparacion *)datos;
    // Both vectors grow together, which keeps their indexes matched for the test that measures the
    // gaps between reports.
    r->progresos.push_back({hechos, total});
    r->momentos.push_back(g_get_monotonic_time());
}

void Al_Terminar(Manifiesto *m, Origen_Manifiesto *o, const char *motivo, gpointer datos)
{
    auto *r = (Resultado_Preparacion *)datos;
    EXPECT_FALSE(r->terminado) << "the end came twice";
    r->terminado = true;
    r->manifiesto = m;
    r->origen = o;
    // A null reason means success. It becomes "" because a std::string cannot be made from a null
    // pointer.
    r->motivo = motivo ? motivo : "";
    // The end has just two shapes: manifest and origin with no reason, or neither of them with a
    // reason.
    EXPECT_EQ(m == nullptr, o == nullptr);
    EXPECT_EQ(m == nullptr, motivo != nullptr);
}

// Builds the manifest of `rutas` and waits for its end on the main loop.
void Preparar(const std::vector<std::string> &rutas, Resultado_Preparacion *r, int ms = 20000)
{
    // These pointers reach into the strings of `rutas`, which the caller keeps alive until this
    // function returns.
    std::vector<const char *> punteros;
    for (const std::string &ruta : rutas)
        punteros.push_back(ruta.c_str());
    Preparar_Manifiesto(punteros.data(), (int)punteros.size(), Al_Progresar, Al_Terminar, r);
    // The callbacks are expected only while the main loop turns, and nothing has turned it between
    // the call above and this check.
    EXPECT_FALSE(r->terminado) << "the build ended before returning: it ran on the main loop";
    // A failed ASSERT leaves this helper but not the test that called it, which is why callers
    // check the manifest or the origin before using it.
    ASSERT_TRUE(Esperar([&] { return r->terminado; }, ms)) << "the build did not end";
}

void Crear(const std::string &ruta, const std::string &contenido)
{
    // Makes the parent folders first. `ruta` needs a '/' in it: without one, rfind finds nothing
    // and the whole path would be created as a folder.
    Ejecutar("mkdir -p " + Citar(ruta.substr(0, ruta.rfind('/'))));
    Escribir_Fichero(ruta, contenido);
}

// Counts this process's threads named "manifiesto" by reading each one's name from /proc, so a
// test can see whether a build's thread has gone.
int Hilos_Preparando()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    // The kernel ends the name in comm with a newline, so the comparison includes it. Entries
    // starting with a dot are "." and "..", not threads.
    for (dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.' && Leer_Fichero(std::string("/proc/self/task/") + e->d_name + "/comm") == "manifiesto\n")
            n++;
    closedir(d);
    return n;
}

// ---- Building ----

TEST(Construir, LaCarpetaDaRutasTamanhosYHashesComoSha256sumYDejaFueraEnlacesYFifos)
{
    Directorio_Temporal t;
    const std::string fotos = t.Fichero("fotos");
    struct Archivo {
        std::string relativa;
        size_t tamanho;
    };
    // 0 bytes, 1 byte, exactly a block, a block and one byte.
    const std::vector<Archivo> archivos = {
        {"fotos/2026/bloque", MiB}, {"fotos/2026/bloque_y_uno", MiB + 1}, {"fotos/uno", 1}, {"fotos/vacio", 0}};
    // The index doubles as the seed, and the order of the table is the order in which the manifest
    // is expected to list the files.
    for (size_t i = 0; i < archivos.size(); i++)
        Crear(t.Fichero(archivos[i].relativa), Bytes(archivos[i].tamanho, (unsigned)i));
    // What a walk must leave out: links (to a file and a folder outside, and to a file inside), a fifo.
    Crear(t.Fichero("fuera/secreto"), "no");
    ASSERT_EQ(0, symlink(t.Fichero("fuera/secreto").c_str(), (fotos + "/enlace").c_str()));
    ASSERT_EQ(0, symlink(t.Fichero("fuera").c_str(), (fotos + "/carpeta_enlazada").c_str()));
    // A relative target is resolved from the link's own folder, so this one leads to fotos/uno, a
    // file that is itself offered. It is still to be left out.
    ASSERT_EQ(0, symlink("uno", (fotos + "/enlace_dentro").c_str()));
    // Opening a fifo for reading normally waits for a writer. There is none here, so a walk that
    // opened it that way would hang until the wait in Preparar ran out.
    ASSERT_EQ(0, mkfifo((fotos + "/fifo").c_str(), 0600));

    Resultado_Preparacion r;
    Preparar({fotos}, &r);
    ASSERT_NE(nullptr, r.manifiesto) << r.motivo;
    Manifiesto *m = r.manifiesto;
    EXPECT_STREQ("fotos", m->nombre);
    // The files take 1, 2, 1 and 0 blocks at the minimum size, so nothing calls for a larger one.
    EXPECT_EQ(BLOQUE_MINIMO, m->tam_bloque);
    // The equal count is what shows that the three links and the fifo were left out. It also has
    // to hold before the loop below indexes the entries.
    ASSERT_EQ((int)archivos.size(), m->num_entradas);
    ASSERT_EQ(m->num_entradas, r.origen->num_entradas);
    guint64 total = 0;
    guint32 bloques = 0;
    // Compares by position, while `total` and `bloques` add up what the earlier entries took.
    for (size_t i = 0; i < archivos.size(); i++) {
        SCOPED_TRACE(archivos[i].relativa);
        const Entrada_Manifiesto &e = m->entradas[i];
        const std::string local = t.Fichero(archivos[i].relativa);
        EXPECT_EQ(archivos[i].relativa, e.ruta);
        EXPECT_EQ(archivos[i].tamanho, e.tamanho);
        EXPECT_EQ(Sha256sum("cat " + Citar(local)), Hex_Hash(e.hash));
        EXPECT_EQ(local, r.origen->entradas[i].ruta_local);
        // Blocks are numbered across the whole offer, so each file starts where the previous one
        // ended: 0, 1, 3 and 4 here. The empty last file gets 4 as its start and no blocks.
        EXPECT_EQ(bloques, e.primer_bloque);
        // Division rounded up: MiB + 1 bytes give 2 blocks, 1 byte gives 1 and 0 bytes give none.
        EXPECT_EQ((archivos[i].tamanho + MiB - 1) / MiB, e.num_bloques);
        // Cuts the same block out with the shell. tail counts bytes from 1, hence the + 1: block 1
        // of bloque_y_uno starts at byte 1048577, and head gets the single byte that is left.
        for (guint32 b = 0; b < e.num_bloques; b++)
            EXPECT_EQ(Sha256sum("tail -c +" + std::to_string(b * MiB + 1) + " " + Citar(local) + " | head -c " +
                                std::to_string(MiB)),
                      Hex_Hash(Hash_Bloque(m, (int)i, b)))
                << "block " << b;
        total += e.tamanho;
        bloques += e.num_bloques;
    }
    EXPECT_EQ(total, m->total);
    EXPECT_EQ(bloques, m->num_bloques);

    // The encoded form reads back to the same manifest, and its hash is sha256sum's.
    gsize largo;
    guint8 *bytes = Codificar_Manifiesto(m, &largo);
    Escribir_Fichero(t.Fichero("manifiesto"), std::string((const char *)bytes, largo));
    guint8 hash[LONG_HASH_ARCHIVO];
    Hash_Manifiesto(bytes, largo, hash);
    EXPECT_EQ(Sha256sum("cat " + Citar(t.Fichero("manifiesto"))), Hex_Hash(hash));
    char motivo[TAM_MOTIVO_MANIFIESTO] = "";
    Manifiesto *leido = Decodificar_Manifiesto(bytes, largo, motivo, sizeof motivo);
    // The encoded bytes go before the decoded manifest is looked at, so `leido` has to hold copies
    // and not point into them.
    g_free(bytes);
    ASSERT_NE(nullptr, leido) << motivo;
    EXPECT_STREQ(m->nombre, leido->nombre);
    EXPECT_EQ(m->tam_bloque, leido->tam_bloque);
    EXPECT_EQ(m->total, leido->total);
    ASSERT_EQ(m->num_entradas, leido->num_entradas);
    for (int i = 0; i < m->num_entradas; i++) {
        EXPECT_STREQ(m->entradas[i].ruta, leido->entradas[i].ruta);
        EXPECT_EQ(m->entradas[i].tamanho, leido->entradas[i].tamanho);
        EXPECT_EQ(0, memcmp(m->entradas[i].hash, leido->entradas[i].hash, LONG_HASH_ARCHIVO));
        EXPECT_EQ(m->entradas[i].primer_bloque, leido->entradas[i].primer_bloque);
        EXPECT_EQ(m->entradas[i].num_bloques, leido->entradas[i].num_bloques);
    }
    // The counts have to agree first, or the memcmp below could run past the end of the shorter
    // table.
    ASSERT_EQ(m->num_bloques, leido->num_bloques);
    EXPECT_EQ(0, memcmp(m->hashes_bloques, leido->hashes_bloques, (gsize)m->num_bloques * LONG_HASH_ARCHIVO));
    // Only the decoded copy is released here; `m` belongs to `r`, whose destructor frees it.
    Liberar_Manifiesto(leido);
}

TEST(Construir, VariosArchivosLlevanSuNombreYElPrimeroDaNombreALaOferta)
{
    Directorio_Temporal t;
    Crear(t.Fichero("a/informe.pdf"), "pdf");
    Crear(t.Fichero("b/notas.txt"), "txt");
    Resultado_Preparacion r;
    Preparar({t.Fichero("a/informe.pdf"), t.Fichero("b/notas.txt")}, &r);
    ASSERT_NE(nullptr, r.manifiesto) << r.motivo;
    // Loose files share no folder, so each path is just the file's last component, in the order
    // given, and the first one names the offer.
    EXPECT_STREQ("informe.pdf", r.manifiesto->nombre);
    ASSERT_EQ(2, r.manifiesto->num_entradas);
    EXPECT_STREQ("informe.pdf", r.manifiesto->entradas[0].ruta);
    EXPECT_STREQ("notas.txt", r.manifiesto->entradas[1].ruta);
    EXPECT_EQ(6u, r.manifiesto->total);
}

TEST(Construir, RechazaConUnMotivoLoQueOtraCopiaNoPodriaTomar)
{
    Directorio_Temporal t;
    Crear(t.Fichero("a/informe.pdf"), "1");
    Crear(t.Fichero("b/informe.pdf"), "2");
    // The literal is split because "\x01b" would be read as the single character 0x1b.
    Crear(t.Fichero("rara/a\x01" "b"), "x");
    Crear(t.Fichero("sola/.keep"), "");
    // Holds a folder but no file, so the refusal depends on the files found and not on whether the
    // folder has entries.
    Ejecutar("mkdir -p " + Citar(t.Fichero("vacia/dentro")));
    // `en_motivo` is a piece of the reason expected, which ties each refusal to its own cause.
    struct Caso {
        std::string nombre;
        std::vector<std::string> rutas;
        std::string en_motivo;
    } casos[] = {
        {"two files of one name", {t.Fichero("a/informe.pdf"), t.Fichero("b/informe.pdf")}, "Dos archivos se llaman «informe.pdf»"},
        {"a folder among files", {t.Fichero("a/informe.pdf"), t.Fichero("b")}, "carpeta"},
        {"a path that is not there", {t.Fichero("no_esta")}, "No se pudo leer"},
        {"a name with a control character", {t.Fichero("rara")}, "no se puede enviar"},
        {"a folder without files", {t.Fichero("vacia")}, "no tiene archivos"},
        {"nothing", {}, "nada"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        // A new result each round, since `terminado` from the previous build would end the wait at
        // once.
        Resultado_Preparacion r;
        Preparar(c.rutas, &r);
        EXPECT_EQ(nullptr, r.manifiesto);
        EXPECT_NE(std::string::npos, r.motivo.find(c.en_motivo)) << r.motivo;
    }
    // A folder holding only an empty file is still an offer.
    Resultado_Preparacion r;
    Preparar({t.Fichero("sola")}, &r);
    ASSERT_NE(nullptr, r.manifiesto) << r.motivo;
    EXPECT_STREQ("sola/.keep", r.manifiesto->entradas[0].ruta);
    // An empty file takes no blocks, so an offer can have an entry and no block hashes at all.
    EXPECT_EQ(0u, r.manifiesto->num_bloques);
}

// Runs `accion` on a thread that lacks root's power to read what permissions forbid
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH). Capabilities belong to each thread and the threads it
// starts inherit them, so the build's thread started there lacks it too, and the rest of the test
// process keeps its own. False when they could not be dropped.
bool Sin_Poder_De_Root(const std::function<void()> &accion)
{
    // Written in the thread and read after join, which orders the two accesses without a lock.
    bool hecho = false;
    std::thread hilo([&] {
        // A pid of 0 means the calling thread. Version 3 of the interface splits the sets into
        // 32-bit halves, which is why `datos` is an array.
        __user_cap_header_struct cabecera = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct datos[_LINUX_CAPABILITY_U32S_3];
        if (syscall(SYS_capget, &cabecera, datos) != 0)
            return;
        // Both capabilities have numbers below 32, so their bits are in the first element.
        // Clearing the effective set is enough, as that is the one the kernel checks on file
        // access.
        datos[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &cabecera, datos) != 0)
            return;
        // Set before the action runs: the result tells whether the power was dropped, not how the
        // action went.
        hecho = true;
        accion();
    });
    hilo.join();
    return hecho;
}

TEST(Construir, UnaEntradaIlegibleHaceFallarTodaLaOferta)
{
    Directorio_Temporal t;
    struct Caso {
        const char *nombre, *ilegible;
    } casos[] = {
        {"a file", "privada/b.txt"},
        {"a folder", "privada/sub"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        // Each case starts from a fresh tree, so the entry made unreadable in one round has no
        // effect on the next.
        Ejecutar("rm -rf " + Citar(t.Fichero("privada")));
        Crear(t.Fichero("privada/a.txt"), "se lee");
        Crear(t.Fichero("privada/b.txt"), "no se lee");
        Crear(t.Fichero("privada/sub/c.txt"), "tampoco");
        ASSERT_EQ(0, chmod(t.Fichero(c.ilegible).c_str(), 0));
        Resultado_Preparacion r;
        // Preparar is not used because it also waits on the loop. Only the start belongs in the
        // restricted thread; the wait happens afterwards, back on the test's own thread.
        ASSERT_TRUE(Sin_Poder_De_Root([&] {
            // This string dies when the lambda returns, while the build may still be running, so
            // Preparar_Manifiesto has to copy the paths before it returns.
            const std::string carpeta = t.Fichero("privada");
            const char *rutas[] = {carpeta.c_str()};
            Preparar_Manifiesto(rutas, 1, Al_Progresar, Al_Terminar, &r);
        })) << "could not drop root's power to read anything";
        ASSERT_TRUE(Esperar([&] { return r.terminado; }, 10000));
        EXPECT_EQ(nullptr, r.manifiesto);
        // The reason has to name the exact entry that failed by its full local path, not just the
        // folder that was offered.
        EXPECT_NE(std::string::npos, r.motivo.find("No se pudo leer «" + t.Fichero(c.ilegible) + "»")) << r.motivo;
        // Gives the permissions back so that the folder can be entered again when the tree is
        // removed.
        chmod(t.Fichero(c.ilegible).c_str(), 0755);
    }
}

TEST(Construir, MasDeDiezMilArchivosSeRechazan)
{
    Directorio_Temporal t;
    const std::string carpeta = t.Fichero("muchos");
    ASSERT_EQ(0, mkdir(carpeta.c_str(), 0755));
    // The <= makes one file more than the limit, named from 0 up to MAX_ENTRADAS_OFERTA.
    for (int i = 0; i <= MAX_ENTRADAS_OFERTA; i++) {
        int fd = open((carpeta + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    Resultado_Preparacion r;
    Preparar({carpeta}, &r);
    EXPECT_EQ(nullptr, r.manifiesto);
    EXPECT_NE(std::string::npos, r.motivo.find("10000")) << r.motivo;
    // One fewer is an offer.
    ASSERT_EQ(0, unlink((carpeta + "/0").c_str()));
    // `r` cannot be used again: its `terminado` is already true, so the wait would end at once and
    // Al_Terminar would report a second end.
    Resultado_Preparacion bien;
    Preparar({carpeta}, &bien);
    ASSERT_NE(nullptr, bien.manifiesto) << bien.motivo;
    EXPECT_EQ(MAX_ENTRADAS_OFERTA, bien.manifiesto->num_entradas);
}

TEST(Construir, ElProgresoLlegaAlBucleComoMuchoDiezVecesPorSegundoYCrece)
{
    Directorio_Temporal t;
    // A sparse file: reading it costs no disk, only the hashing.
    const std::string grande = t.Fichero("grande");
    // At the minimum block size of 1 MiB this makes 768 blocks, enough hashing for progress to be
    // reported along the way.
    const guint64 tamanho = 768 * MiB;
    int fd = open(grande.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(0, ftruncate(fd, (off_t)tamanho));
    close(fd);
    Resultado_Preparacion r;
    gint64 inicio = g_get_monotonic_time();
    Preparar({grande}, &r, 120000);
    gint64 fin = g_get_monotonic_time();
    ASSERT_NE(nullptr, r.manifiesto) << r.motivo;
    EXPECT_EQ(tamanho / BLOQUE_MINIMO, r.manifiesto->num_bloques);
    ASSERT_GE(r.progresos.size(), 1u) << "no progress in " << (fin - inicio) / 1000 << " ms";
    // No two reports closer than 100 ms (each is timed a little after the one before was let go).
    EXPECT_LE(r.progresos.size(), (size_t)((fin - inicio) / 100000 + 1));
    for (size_t i = 0; i < r.progresos.size(); i++) {
        EXPECT_EQ(tamanho, r.progresos[i].second);
        EXPECT_LE(r.progresos[i].first, tamanho);
        if (i > 0) {
            // Strictly greater: a report that repeats the previous figure fails too.
            EXPECT_GT(r.progresos[i].first, r.progresos[i - 1].first);
            // The 5 ms of slack covers delivery by the loop. If one report arrives 4 ms late and
            // the next on time, two sent 100 ms apart are seen 96 ms apart.
            EXPECT_GE(r.momentos[i] - r.momentos[i - 1], 95000) << "reports " << i - 1 << " and " << i;
        }
    }
}

TEST(Construir, CancelarParaElHiloYNingunAvisoLlegaDespues)
{
    Directorio_Temporal t;
    const std::string grande = t.Fichero("grande");
    int fd = open(grande.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(0, ftruncate(fd, (off_t)(64ULL << 30)));  // minutes of hashing
    close(fd);
    // The count before the build is the level to return to once its thread has gone.
    const int antes = Hilos_Preparando();
    Resultado_Preparacion r;
    const char *rutas[] = {grande.c_str()};
    Preparacion_Manifiesto *p = Preparar_Manifiesto(rutas, 1, Al_Progresar, Al_Terminar, &r);
    // Waiting for a report makes sure that the cancellation reaches a thread in the middle of
    // hashing, not one that has yet to start.
    ASSERT_TRUE(Esperar([&] { return !r.progresos.empty(); }, 10000)) << "no progress came";
    Cancelar_Preparacion(p);
    // Taken right after cancelling. A report already queued on the loop but not yet delivered
    // would raise the count later and fail the last check.
    size_t progresos = r.progresos.size();
    EXPECT_TRUE(Esperar([&] { return Hilos_Preparando() == antes; }, 10000)) << "the thread still runs";
    // Turns the loop for about three report intervals, giving any late notice time to show up.
    Iterar_Bucle(300);
    // Cancelling does not count as an end, so Al_Terminar is not called. A notice after this test
    // returns would write into `r`, which no longer exists by then.
    EXPECT_FALSE(r.terminado);
    EXPECT_EQ(progresos, r.progresos.size());
}

TEST(Construir, ElTamanhoDeBloqueEsLaMenorPotenciaQueCabe)
{
    // Blocks are counted file by file, as no block spans two files. 10,000 files of 100 MB need 12
    // blocks each at 8 MiB, 120,000 in all and over 65,536; at 16 MiB they need 6 each, 60,000,
    // which fits.
    struct Caso {
        const char *nombre;
        std::vector<guint64> tamanhos;
        guint32 bloque;
    } casos[] = {
        {"one empty file", {0}, BLOQUE_MINIMO},
        {"64 GiB in exactly 65,536 blocks", {64ULL << 30}, BLOQUE_MINIMO},
        {"one byte more", {(64ULL << 30) + 1}, 2 * BLOQUE_MINIMO},
        {"1 TB", {MAX_TAMANHO_OFERTA}, 16 * BLOQUE_MINIMO},
        {"10,000 files of 100 MB", std::vector<guint64>(10000, 100000000ULL), 16 * BLOQUE_MINIMO},
        {"10,000 files of a byte", std::vector<guint64>(10000, 1), BLOQUE_MINIMO},
        // Two blocks each at 1 MiB (65,538 in all), one each at 2 MiB.
        {"32,769 files of 1 MiB + 1 byte", std::vector<guint64>(32769, MiB + 1), 2 * BLOQUE_MINIMO},
        {"32,768 files of 1 MiB + 1 byte", std::vector<guint64>(32768, MiB + 1), BLOQUE_MINIMO},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        EXPECT_EQ(c.bloque, Tam_Bloque_Oferta(c.tamanhos.data(), (int)c.tamanhos.size()));
    }
}

// ---- Reading a peer's manifest ----

// A small valid manifest: "fotos/a.jpg" (3 MiB + 5), "fotos/b/c.png" (0), "fotos/d" (1).
Manifiesto *Manifiesto_Valido(const std::vector<std::pair<std::string, guint64>> &archivos = {
                                  {"fotos/a.jpg", 3 * MiB + 5}, {"fotos/b/c.png", 0}, {"fotos/d", 1}})
{
    // Zeroed memory matters here, since the loop below adds to num_bloques and total from 0. The
    // caller releases the result with Liberar_Manifiesto.
    Manifiesto *m = g_new0(Manifiesto, 1);
    g_strlcpy(m->nombre, "fotos", sizeof m->nombre);
    m->num_entradas = (int)archivos.size();
    m->entradas = g_new0(Entrada_Manifiesto, m->num_entradas);
    std::vector<guint64> tamanhos;
    for (const auto &a : archivos)
        tamanhos.push_back(a.second);
    // Chosen before the loop because the number of blocks of each file depends on it.
    m->tam_bloque = Tam_Bloque_Oferta(tamanhos.data(), (int)tamanhos.size());
    for (int i = 0; i < m->num_entradas; i++) {
        Entrada_Manifiesto &e = m->entradas[i];
        e.ruta = g_strdup(archivos[i].first.c_str());
        e.tamanho = archivos[i].second;
        // Filler: decoding has no files to compare hashes with, so any bytes will do.
        memset(e.hash, i + 1, LONG_HASH_ARCHIVO);
        e.primer_bloque = m->num_bloques;
        e.num_bloques = Bloques_Archivo(e.tamanho, m->tam_bloque);
        m->num_bloques += e.num_bloques;
        m->total += e.tamanho;
    }
    // Room for one hash more than the count, because the case with one block hash too many raises
    // num_bloques and the encoder then reads that extra one.
    m->hashes_bloques = (guint8 *)g_malloc((gsize)(m->num_bloques + 1) * LONG_HASH_ARCHIVO);
    for (guint32 b = 0; b < (m->num_bloques + 1) * LONG_HASH_ARCHIVO; b++)
        m->hashes_bloques[b] = (guint8)(b * 7);
    return m;
}

// `m` takes the contents of `nuevo`, which goes.
void Reemplazar(Manifiesto *m, Manifiesto *nuevo)
{
    // After the swap `nuevo` holds the old contents and is released with them. The pointer `m`
    // stays valid for the caller, who still frees it later.
    std::swap(*m, *nuevo);
    Liberar_Manifiesto(nuevo);
}

std::string Codificado(const Manifiesto *m)
{
    gsize largo;
    guint8 *bytes = Codificar_Manifiesto(m, &largo);
    // Built with its length because the encoded form contains zero bytes.
    std::string s((const char *)bytes, largo);
    g_free(bytes);
    return s;
}

// Decodes and says why not ("" when accepted).
std::string Rechazo(const std::string &bytes)
{
    // Starts empty so that a refusal that writes no reason can be told apart below.
    char motivo[TAM_MOTIVO_MANIFIESTO] = "";
    Manifiesto *m = Decodificar_Manifiesto((const guint8 *)bytes.data(), bytes.size(), motivo, sizeof motivo);
    EXPECT_TRUE(g_utf8_validate(motivo, -1, nullptr)) << "the reason is shown as it is";
    // A refusal without a reason gets a placeholder text, since "" is how this function says that
    // the manifest was accepted.
    if (m == nullptr)
        return motivo[0] ? motivo : "(no reason given)";
    Liberar_Manifiesto(m);
    return "";
}

// Replaces one path and leaves the sizes, hashes and counts alone, so the path is the only thing
// wrong. The text is copied up to its first zero byte, so a path with a zero inside has to be made
// on the encoded bytes instead.
void Cambiar_Ruta(Manifiesto *m, int i, const std::string &ruta)
{
    g_free(m->entradas[i].ruta);
    m->entradas[i].ruta = g_strdup(ruta.c_str());
}

TEST(Decodificar, RechazaCadaEntradaMalFormada)
{
    // A case spoils the manifest before it is encoded (`cambio`), or the encoded bytes afterwards
    // (`sobre_bytes`) for what the encoder would not write itself. A null function skips that
    // step.
    struct Caso {
        const char *nombre;
        std::function<void(Manifiesto *)> cambio;
        std::function<void(std::string &)> sobre_bytes;
    } casos[] = {
        {"'/' in the offer's name", [](Manifiesto *m) { g_strlcpy(m->nombre, "a/b", sizeof m->nombre); }, nullptr},
        {"an empty offer name", [](Manifiesto *m) { m->nombre[0] = '\0'; }, nullptr},
        {"a '..' component", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/../../.bashrc"); }, nullptr},
        {"a '.' component", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/./d"); }, nullptr},
        {"an empty component", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos//d"); }, nullptr},
        {"a trailing '/'", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/d/"); }, nullptr},
        {"an absolute path", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "/etc/passwd"); }, nullptr},
        {"a control character", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/a\x1b[2Jb"); }, nullptr},
        {"a right-to-left override (U+202E, format)", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/gpj.\u202Eexe"); }, nullptr},
        {"a zero-width joiner (U+200D, format)", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/a\u200Db"); }, nullptr},
        {"a line separator (U+2028)", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/a\u2028b"); }, nullptr},
        {"bytes that are not UTF-8", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/\xff\xfe"); }, nullptr},
        {"a 256-byte name", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/" + std::string(256, 'x')); }, nullptr},
        {"a path over 4095 bytes", [](Manifiesto *m) {
             std::string r = "fotos";
             // Each component is 200 bytes, within the limit for a name, so only the whole path is
             // too long. From 5 bytes it grows by 201 a turn: 4025 after 20 turns, 4226 after 21.
             while (r.size() <= (size_t)MAX_LONG_RUTA)
                 r += "/" + std::string(200, 'x');
             Cambiar_Ruta(m, 2, r);
         }, nullptr},
        {"a zero byte inside a path", nullptr, [](std::string &b) {
             size_t i = b.find("fotos/d");
             // Offset 5 is the '/' of "fotos/d". Overwriting it keeps the number of bytes the
             // same, so nothing else in the encoding moves.
             b[i + 5] = '\0';
         }},
        {"duplicate paths", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/a.jpg"); }, nullptr},
        {"a file that is another's folder", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos/b"); }, nullptr},
        {"a file that is another's folder, higher up", [](Manifiesto *m) { Cambiar_Ruta(m, 2, "fotos"); }, nullptr},
        {"sizes that do not add up", [](Manifiesto *m) { m->total += 1; }, nullptr},
        {"sizes that add up to less", [](Manifiesto *m) { m->total -= 1; }, nullptr},
        // Sizes, total, block size and blocks that agree with each other: only the bound is broken.
        {"a total over 1 TB", [](Manifiesto *m) {
             // Each file alone is under the bound; their sum, 1.2 million million bytes, is over
             // it.
             Reemplazar(m, Manifiesto_Valido({{"fotos/a", 600000000000ULL}, {"fotos/b", 600000000000ULL}}));
         }, nullptr},
        {"sizes that wrap around 64 bits", [](Manifiesto *m) {
             // G_MAXUINT64 - 4 plus 10 wraps around to 5, and the total in the manifest wraps in
             // the same way. Comparing a plain sum with the total would find them equal.
             Reemplazar(m, Manifiesto_Valido({{"fotos/a", G_MAXUINT64 - 4}, {"fotos/b", 10}}));
         }, nullptr},
        {"a block size twice the rule's", [](Manifiesto *m) { m->tam_bloque *= 2; }, nullptr},
        {"a block size that is no power of two", [](Manifiesto *m) { m->tam_bloque += 1; }, nullptr},
        {"a block size of zero", [](Manifiesto *m) { m->tam_bloque = 0; }, nullptr},
        {"one block hash too many", [](Manifiesto *m) { m->num_bloques += 1; }, nullptr},
        {"one block hash too few", [](Manifiesto *m) { m->num_bloques -= 1; }, nullptr},
        {"more blocks than allowed", nullptr, [](std::string &b) {
             // The block count is four bytes, highest first: 0, 1, 0, 1 is 65536 + 1, one over the
             // limit.
             b[21] = 0, b[22] = 1, b[23] = 0, b[24] = 1;  // 65,537
         }},
        {"no entries", [](Manifiesto *m) {
             // The paths are freed by hand because the count is about to become 0, and the later
             // release would have no count to find them by.
             for (int i = 0; i < m->num_entradas; i++)
                 g_free(m->entradas[i].ruta);
             m->num_entradas = 0;
             m->total = 0;
             m->num_bloques = 0;
         }, nullptr},
        {"a trailing byte", nullptr, [](std::string &b) { b += '\0'; }},
        {"another magic", nullptr, [](std::string &b) { b[0] = 'Q'; }},
        {"another version", nullptr, [](std::string &b) { b[4] = 2; }},
        {"an entry count past the entries", nullptr, [](std::string &b) { b[20] += 1; }},
    };
    Manifiesto *sin_cambios = Manifiesto_Valido();
    // Without this check, a decoder that refused everything would pass all the cases below.
    const std::string bytes_sin_cambios = Codificado(sin_cambios);
    Liberar_Manifiesto(sin_cambios);
    ASSERT_EQ("", Rechazo(bytes_sin_cambios)) << "the unchanged manifest must pass";
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        // Each case changes its own copy, so changes do not pile up.
        Manifiesto *m = Manifiesto_Valido();
        if (c.cambio)
            c.cambio(m);
        std::string bytes = Codificado(m);
        Liberar_Manifiesto(m);
        if (c.sobre_bytes)
            c.sobre_bytes(bytes);
        EXPECT_NE("", Rechazo(bytes));
    }
}

TEST(Decodificar, CadaCorteDelManifiestoSeRechaza)
{
    Manifiesto *m = Manifiesto_Valido();
    std::string bytes = Codificado(m);
    Liberar_Manifiesto(m);
    // Tries every proper prefix, from no bytes at all to all but the last one.
    for (size_t largo = 0; largo < bytes.size(); largo++)
        EXPECT_NE("", Rechazo(bytes.substr(0, largo))) << "cut at " << largo << " of " << bytes.size();
}

TEST(Decodificar, LosLimitesJustosPasanYUnoMasNo)
{
    // A 255-byte name and exactly 10,000 entries are offers; 10,001 entries are not, even whole.
    Manifiesto *m = Manifiesto_Valido({{"fotos/" + std::string(255, 'x'), 2}, {std::string(255, 'y'), 0}});
    EXPECT_EQ("", Rechazo(Codificado(m)));
    Liberar_Manifiesto(m);
    // Both manifests are complete and agree with themselves, so the number of entries is the only
    // thing that can separate them.
    for (int n : {MAX_ENTRADAS_OFERTA, MAX_ENTRADAS_OFERTA + 1}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<std::string, guint64>> archivos;
        for (int i = 0; i < n; i++)
            archivos.push_back({"muchos/" + std::to_string(i), 1});
        Manifiesto *muchos = Manifiesto_Valido(archivos);
        std::string motivo = Rechazo(Codificado(muchos));
        Liberar_Manifiesto(muchos);
        if (n <= MAX_ENTRADAS_OFERTA)
            EXPECT_EQ("", motivo);
        else
            EXPECT_NE(std::string::npos, motivo.find("10000")) << motivo;
    }
}

// ---- Serving the offered files ----

struct Ofrecido {
    // Declared first and so destroyed last: the origin in `r` is released while the folder still
    // exists.
    Directorio_Temporal t;
    std::string ruta, contenido;
    Resultado_Preparacion r;
    Ofrecido()
    {
        ruta = t.Fichero("informe.pdf");
        // Three full blocks and a fourth of 17 bytes, so reads can end short.
        contenido = Bytes(3 * MiB + 17, 5);
        Escribir_Fichero(ruta, contenido);
        Preparar({ruta}, &r);
    }
    Resultado_Origen Leer(guint64 desde, gsize largo, std::string *leido = nullptr)
    {
        std::string area(largo, '\0');
        // A value no read here would give: it shows up if Leer_Origen returns without setting the
        // count. With 100 bytes asked for, a leftover 12345 would make `leido` 100 bytes long
        // instead of empty.
        gsize n = 12345;
        Resultado_Origen res = Leer_Origen(r.origen, 0, desde, (guint8 *)area.data(), largo, &n);
        if (leido)
            *leido = area.substr(0, n);
        return res;
    }
};

TEST(Servir, LeeLoOfrecidoDesdeCualquierHiloYLosRangosFueraSeRechazan)
{
    Ofrecido o;
    ASSERT_NE(nullptr, o.r.origen) << o.r.motivo;
    std::string leido;
    EXPECT_EQ(ORIGEN_LEIDO, o.Leer(MiB, MiB, &leido));
    EXPECT_EQ(o.contenido.substr(MiB, MiB), leido);
    EXPECT_EQ(ORIGEN_LEIDO, o.Leer(3 * MiB, MiB, &leido)) << "the last block is short";
    EXPECT_EQ(o.contenido.substr(3 * MiB), leido);
    // Starting exactly at the end is a valid read of nothing; one byte further on is an error.
    EXPECT_EQ(ORIGEN_LEIDO, o.Leer(o.contenido.size(), 10, &leido));
    EXPECT_EQ("", leido);
    EXPECT_EQ(ORIGEN_ERROR, o.Leer(o.contenido.size() + 1, 10));
    guint8 area[4];
    gsize n;
    EXPECT_EQ(ORIGEN_ERROR, Leer_Origen(o.r.origen, 1, 0, area, sizeof area, &n)) << "an entry never offered";
    EXPECT_EQ(ORIGEN_ERROR, Leer_Origen(o.r.origen, -1, 0, area, sizeof area, &n));

    // Four threads reading every block at once each get the right bytes.
    std::vector<std::thread> hilos;
    // One counter per thread, so no two threads write to the same element and no lock is needed.
    std::vector<int> errores(4, 0);
    for (int h = 0; h < 4; h++)
        hilos.emplace_back([&, h] {
            std::string area(MiB, '\0');
            for (int vuelta = 0; vuelta < 8; vuelta++)
                for (guint64 b = 0; b < 4; b++) {
                    gsize leidos;
                    // Block 3 gives 17 bytes. substr also stops at the end of the contents, so the
                    // same comparison serves for the short block.
                    if (Leer_Origen(o.r.origen, 0, b * MiB, (guint8 *)area.data(), MiB, &leidos) != ORIGEN_LEIDO ||
                        area.substr(0, leidos) != o.contenido.substr(b * MiB, MiB))
                        errores[h]++;
                }
        });
    // The counters are read only once every thread has finished.
    for (auto &h : hilos)
        h.join();
    EXPECT_EQ(std::vector<int>(4, 0), errores);
}

TEST(Servir, UnArchivoTocadoTrasHashearseDejaDeServirse)
{
    struct Caso {
        const char *nombre;
        // The changes return void because ASSERT needs it. A failed one leaves only the lambda,
        // and the checks in the loop still run.
        std::function<void(Ofrecido &)> cambio;
    } casos[] = {
        {"its time changed, bytes the same", [](Ofrecido &o) {
             // The access time is left as it was and only the modification time is set, so neither
             // size nor contents change.
             timespec tiempos[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
             ASSERT_EQ(0, utimensat(AT_FDCWD, o.ruta.c_str(), tiempos, 0));
         }},
        {"one byte longer, its time put back", [](Ofrecido &o) {
             struct stat st;
             stat(o.ruta.c_str(), &st);
             int fd = open(o.ruta.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(1, write(fd, "+", 1));
             close(fd);
             // Access and modification times go back to the nanosecond, so the modification time
             // gives no sign of the change while the size does.
             timespec tiempos[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(0, utimensat(AT_FDCWD, o.ruta.c_str(), tiempos, 0));
         }},
        {"cut short", [](Ofrecido &o) { ASSERT_EQ(0, truncate(o.ruta.c_str(), 100)); }},
        {"deleted", [](Ofrecido &o) { ASSERT_EQ(0, unlink(o.ruta.c_str())); }},
        {"replaced by another file of the same size and time", [](Ofrecido &o) {
             struct stat st;
             stat(o.ruta.c_str(), &st);
             std::string otro = o.t.Fichero("otro");
             // Same length but other contents. With the times copied below, size and modification
             // time match the offered file, yet the rename puts a different inode at the path.
             Escribir_Fichero(otro, std::string(o.contenido.size(), 'z'));
             timespec tiempos[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, otro.c_str(), tiempos, 0);
             ASSERT_EQ(0, rename(otro.c_str(), o.ruta.c_str()));
         }},
        {"moved away and a link to it left in its place", [](Ofrecido &o) {
             std::string movido = o.t.Fichero("movido");
             // Through the link, stat reaches the very file that was hashed, with the same inode,
             // size and modification time. Those three cannot reveal the change; the path having
             // become a link can.
             ASSERT_EQ(0, rename(o.ruta.c_str(), movido.c_str()));
             ASSERT_EQ(0, symlink(movido.c_str(), o.ruta.c_str()));
         }},
        {"replaced by a link to a copy of itself", [](Ofrecido &o) {
             std::string copia = o.t.Fichero("copia");
             // The bytes are the same as those hashed, so this refusal is not about contents: the
             // path no longer holds the file that was offered.
             Escribir_Fichero(copia, o.contenido);
             ASSERT_EQ(0, unlink(o.ruta.c_str()));
             ASSERT_EQ(0, symlink(copia.c_str(), o.ruta.c_str()));
         }},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        Ofrecido o;
        ASSERT_NE(nullptr, o.r.origen) << o.r.motivo;
        // Shows that the file was being served before the change, and that one successful read
        // does not spare later ones from the check.
        ASSERT_EQ(ORIGEN_LEIDO, o.Leer(0, 100));
        c.cambio(o);
        std::string leido = "sin tocar";
        // All the cases, the deleted file included, give ORIGEN_CAMBIADO and not ORIGEN_ERROR,
        // which the test above gets for ranges and entries outside the offer.
        EXPECT_EQ(ORIGEN_CAMBIADO, o.Leer(0, 100, &leido));
        EXPECT_EQ("", leido) << "nothing is handed out of a changed file";
    }
}

}  // namespace
