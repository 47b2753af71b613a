// A received file on disk: the download folder chosen, a sender's nick made a safe folder name, the
// room check (a seam for the figure and a real small file system), links planted in the download
// tree never followed, a file that fails its hash leaving nothing, names never overwritten, and a
// .part resumed with its bytes.
#include "descarga.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "descarga_pruebas.hpp"
#include "entorno.hpp"
#include "programa.hpp"

namespace {

// Exercises the life of a received file on a real directory tree and checks the disk itself as
// well as the return values. Destino_Abrir or Destino_Reanudar hands out a Destino backed by a
// .part, Destino_Escribir fills it at given offsets, and one closing call ends it:
// Destino_Terminar, Destino_Cerrar or Destino_Descartar. The tests use no Destino after that call.
// Bytes and Sha256 supply the content and its expected hash, while Arbol and Modo show what was
// left on disk. Tests on the Descarga fixture share its base folder and its motivo and final
// buffers, and the Carpetas tests cover the naming functions alone.
constexpr guint64 MiB = 1ULL << 20;

// Gives the same bytes for the same arguments, so a test can rebuild what it sent. Each byte is
// bits 13 to 20 of the sum: with semilla 1, byte 0 is 0 and byte 1 is 2654435762 >> 13 = 324027,
// whose low byte is 187. The arithmetic is unsigned, so wrapping is well defined.
std::string Bytes(size_t n, unsigned semilla)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 2654435761u + semilla) >> 13);
    return s;
}

// Returned by value: a call such as Sha256(x).data() inside an argument list stays valid until
// that whole statement ends, but the pointer must not be kept longer.
std::vector<guint8> Sha256(const std::string &bytes)
{
    std::vector<guint8> h(LONG_HASH_ARCHIVO);
    gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), h.data());
    return h;
}

// Every path under `carpeta`, relative, with a trailing '/' on folders and '@' on links.
std::set<std::string> Arbol(const std::string &carpeta, const std::string &prefijo = "")
{
    std::set<std::string> arbol;
    DIR *d = opendir(carpeta.c_str());
    // A folder that does not exist gives the same empty set as an empty one, so comparing with {}
    // also covers a base that was never created.
    if (d == nullptr)
        return arbol;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        std::string nombre = e->d_name;
        // Without this the recursion would enter the folder itself and its parent without end.
        if (nombre == "." || nombre == "..")
            continue;
        struct stat st;
        std::string ruta = carpeta + "/" + nombre;
        // lstat describes a link rather than its target, so a planted link is listed with '@' and
        // its target is never entered.
        lstat(ruta.c_str(), &st);
        if (S_ISLNK(st.st_mode))
            arbol.insert(prefijo + nombre + "@");
        else if (S_ISDIR(st.st_mode)) {
            arbol.insert(prefijo + nombre + "/");
            // The prefix grows with the depth: inside "Ana/" the folder "fotos" passes on
            // "Ana/fotos/", so paths stay relative to the first folder asked for. The set sorts
            // them, which makes the order of readdir irrelevant.
            for (const std::string &dentro : Arbol(ruta, prefijo + nombre + "/"))
                arbol.insert(dentro);
        } else
            arbol.insert(prefijo + nombre);
    }
    closedir(d);
    return arbol;
}

// The permission bits, with setuid, setgid and sticky, of the path itself without following a
// link. It gives -1 when lstat fails, which no real mode can equal.
int Modo(const std::string &ruta)
{
    struct stat st;
    return lstat(ruta.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// The seam back on statvfs at the end of each test.
class Descarga : public testing::Test {
protected:
    // The figure is set without naming a Destino and would outlast the test that set it. TearDown
    // also runs after a failed ASSERT, so a test that stops halfway does not leave its figure to
    // the next one.
    void TearDown() override { Destino_Fijar_Espacio_Libre(-1); }
    // Must stay declared before base, whose initialiser uses it: members are initialised in the
    // order of their declaration.
    Directorio_Temporal t;
    // Only a path. The fixture does not create the folder, and the tests of refused files rely on
    // it being absent at the start.
    std::string base = t.Fichero("Descargas");
    char motivo[TAM_MOTIVO_MANIFIESTO] = "";
    // Receives the last component alone, "a.jpg" for "fotos/2026/a.jpg", with the number added if
    // the name was taken. The extra byte is for the terminator.
    char final[MAX_LONG_COMPONENTE + 1] = "";

    // Receives `contenido` as `ruta` from Ana in one write and finishes it against `hash`.
    int Recibir(const std::string &ruta, const std::string &contenido, const std::vector<guint8> &hash)
    {
        Destino *d = Destino_Abrir(base.c_str(), "Ana", ruta.c_str(), contenido.size(), motivo, sizeof motivo);
        EXPECT_NE(nullptr, d) << motivo;
        // EXPECT_NE does not stop the function, and ASSERT_NE cannot be used in one that returns a
        // value. The -1 keeps a file that never opened apart from the 0 of a wrong hash and the 1
        // of success.
        if (d == nullptr)
            return -1;
        EXPECT_EQ(0, Destino_Escribir(d, 0, (const guint8 *)contenido.data(), contenido.size()));
        return Destino_Terminar(d, hash.data(), final, sizeof final, motivo, sizeof motivo);
    }
};

// ---- Where files go ----

TEST(Carpetas, LaDeDescargasEsElAjusteOLaDelEscritorioOTuDescargas)
{
    const std::string home = g_get_home_dir();
    const std::string dirs = std::string(g_get_user_config_dir()) + "/user-dirs.dirs";
    Ejecutar("mkdir -p " + Citar(g_get_user_config_dir()));
    struct Caso {
        const char *nombre;
        const char *ajuste;
        const char *user_dirs;  // the desktop's user-dirs.dirs
        // The setting wins over the desktop's folder. A desktop folder that is the home itself,
        // written "$HOME" or "$HOME/", counts as none and gives home + "/Descargas".
        std::string esperada;
    } casos[] = {
        {"no desktop folder", "", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home + "/Descargas"},
        {"the setting", "/srv/bajadas", "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n", "/srv/bajadas"},
        {"the desktop's folder", "", "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n", home + "/Bajadas"},
        {"no setting given at all", nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n", home + "/Bajadas"},
        {"the desktop's folder turned off again", "", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", home + "/Descargas"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        Escribir_Fichero(dirs, c.user_dirs);
        // GLib keeps the special folders in memory once read, so without this the later cases
        // would still see the file of an earlier one.
        g_reload_user_special_dirs_cache();
        char *carpeta = Carpeta_Descargas(c.ajuste);
        EXPECT_EQ(c.esperada, carpeta);
        g_free(carpeta);
    }
    // The file lives in the user's configuration folder, outside any fixture, so it is removed and
    // the cache reloaded to keep the last case from reaching other tests.
    unlink(dirs.c_str());
    g_reload_user_special_dirs_cache();
}

TEST(Carpetas, ElNickDelRemitenteEsUnNombreDeCarpetaSeguroYReconocible)
{
    struct Caso {
        // A leading dot, a slash, a control character and the Unicode direction and line
        // separators each become one '_', however many bytes they take: "../../etc" turns into
        // "_._.._etc". An invalid byte becomes U+FFFD. Some literals are split in two because a \x
        // escape swallows every hex digit after it, and 'b' and 'A' are hex digits.
        std::string nick, carpeta;
    } casos[] = {
        {"Ana", "Ana"},
        {"José María", "José María"},
        {"a/b", "a_b"},
        {"../../etc", "_._.._etc"},
        {"..", "_."},
        {".", "_"},
        {".oculto", "_oculto"},
        {"", "desconocido"},
        {"a\x01" "b\x1b[31m", "a_b_[31m"},
        {"\u202Egnp.exe", "_gnp.exe"},
        {"a\u2028b", "a_b"},
        {"\xff" "Ana", "\uFFFD" "Ana"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nick);
        char area[MAX_LONG_COMPONENTE + 1];
        Carpeta_Remitente(c.nick.c_str(), area, sizeof area);
        EXPECT_EQ(c.carpeta, area);
        EXPECT_EQ(1, Nombre_Valido(area, strlen(area), nullptr, 0));
    }
    // Too long: cut at a character within the limit.
    std::string largo;
    for (int i = 0; i < 200; i++)
        largo += "ñ";
    char area[MAX_LONG_COMPONENTE + 1];
    Carpeta_Remitente(largo.c_str(), area, sizeof area);
    // The 200 characters take 400 bytes. 127 of them make 254, and one more would make 256, over
    // the limit of 255, so the result stops one byte short of it rather than split a character.
    EXPECT_EQ(254u, strlen(area));
    EXPECT_EQ(1, Nombre_Valido(area, strlen(area), nullptr, 0));
}

TEST(Carpetas, ElNumeroVaAntesDeLaUltimaExtension)
{
    // Number 0 leaves the name as it is. A dot at the very start begins no extension, so ".bashrc"
    // gets its number at the end. When the result would be too long the stem gives way and the
    // extension stays whole: 251 + 4 bytes plus " (1)" would be 259, so the stem drops to 247.
    struct Caso {
        std::string nombre;
        int n;
        std::string numerado;
    } casos[] = {
        {"informe.pdf", 0, "informe.pdf"},
        {"informe.pdf", 1, "informe (1).pdf"},
        {"informe.pdf", 12, "informe (12).pdf"},
        {"copia.tar.gz", 2, "copia.tar (2).gz"},
        {"LEEME", 1, "LEEME (1)"},
        {".bashrc", 1, ".bashrc (1)"},
        {"punto.", 1, "punto (1)."},
        {std::string(251, 'x') + ".pdf", 1, std::string(247, 'x') + " (1).pdf"},
        {std::string(240, 'x') + "." + std::string(14, 'e'), 3, std::string(236, 'x') + " (3)." + std::string(14, 'e')},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre + " " + std::to_string(c.n));
        char area[MAX_LONG_COMPONENTE + 1];
        Nombre_Numerado(c.nombre.c_str(), c.n, area, sizeof area);
        EXPECT_EQ(c.numerado, area);
        EXPECT_LE(strlen(area), (size_t)MAX_LONG_COMPONENTE);
    }
    // A name of 254 bytes of "ñ" (two bytes each) loses whole characters only.
    std::string enhes;
    for (int i = 0; i < 127; i++)
        enhes += "ñ";
    char area[MAX_LONG_COMPONENTE + 1];
    Nombre_Numerado(enhes.c_str(), 1, area, sizeof area);
    EXPECT_TRUE(g_utf8_validate(area, -1, nullptr));
    // The suffix takes 4 of the 255 bytes and leaves 251, an odd number, so the stem is cut to 250
    // bytes, 125 whole characters.
    EXPECT_EQ(enhes.substr(0, 250) + " (1)", area);
}

// ---- Writing ----

TEST_F(Descarga, UnArchivoLlegaComoPartYTomaSuNombreSoloSiSuHashCuadra)
{
    const std::string contenido = Bytes(3 * MiB + 3, 1);
    Destino *d = Destino_Abrir(base.c_str(), "Ana", "fotos/2026/a.jpg", contenido.size(), motivo, sizeof motivo);
    ASSERT_NE(nullptr, d) << motivo;
    const std::string carpeta = base + "/Ana/fotos/2026";
    EXPECT_EQ((std::set<std::string>{"Ana/", "Ana/fotos/", "Ana/fotos/2026/", "Ana/fotos/2026/a.jpg.part"}), Arbol(base));
    EXPECT_EQ(0600, Modo(carpeta + "/a.jpg.part"));
    struct stat st;
    ASSERT_EQ(0, stat((carpeta + "/a.jpg.part").c_str(), &st));
    EXPECT_EQ((off_t)contenido.size(), st.st_size);
    // st_blocks counts units of 512 bytes. The file already has its full length but almost no disk
    // behind it, which lets blocks be written at any offset.
    EXPECT_LT(st.st_blocks * 512, 64 * 1024) << "not sparse";
    // Blocks in any order, from two threads.
    std::thread otro([&] { EXPECT_EQ(0, Destino_Escribir(d, 2 * MiB, (const guint8 *)contenido.data() + 2 * MiB, MiB + 3)); });
    // The two threads share one Destino but write separate ranges, 0 to 2 MiB here and the last
    // MiB + 3 bytes in the other, which together cover the file.
    EXPECT_EQ(0, Destino_Escribir(d, 0, (const guint8 *)contenido.data(), 2 * MiB));
    // The other thread must be done before Destino_Terminar, which hashes the whole content and
    // ends the use of d.
    otro.join();
    EXPECT_EQ(EINVAL, Destino_Escribir(d, contenido.size() - 1, (const guint8 *)"ab", 2)) << "past the end";
    // Offset plus length wraps round to 0 here, so a plain comparison of the sum with the size
    // would let it through.
    EXPECT_EQ(EINVAL, Destino_Escribir(d, G_MAXUINT64, (const guint8 *)"a", 1));
    // A match also shows that the two refused writes altered nothing.
    EXPECT_EQ(1, Destino_Terminar(d, Sha256(contenido).data(), final, sizeof final, motivo, sizeof motivo)) << motivo;
    EXPECT_STREQ("a.jpg", final);
    EXPECT_EQ((std::set<std::string>{"Ana/", "Ana/fotos/", "Ana/fotos/2026/", "Ana/fotos/2026/a.jpg"}), Arbol(base));
    EXPECT_EQ(contenido, Leer_Fichero(carpeta + "/a.jpg"));
    EXPECT_EQ(0644, Modo(carpeta + "/a.jpg"));
}

TEST_F(Descarga, UnHashQueNoCuadraNoDejaNada)
{
    const std::string contenido = Bytes(MiB + 1, 2);
    std::vector<guint8> otro = Sha256(contenido);
    // One flipped bit is enough to make the hash a wrong one.
    otro[5] ^= 1;
    EXPECT_EQ(0, Recibir("informe.pdf", contenido, otro));
    EXPECT_NE(std::string::npos, std::string(motivo).find("dañado")) << motivo;
    // The .part is gone, but the sender's folder made for it stays.
    EXPECT_EQ((std::set<std::string>{"Ana/"}), Arbol(base));
    // An empty file checks against the hash of nothing.
    EXPECT_EQ(1, Recibir("vacio", "", Sha256(""))) << motivo;
    EXPECT_EQ("", Leer_Fichero(base + "/Ana/vacio"));
}

TEST_F(Descarga, UnNombreOcupadoNoSeSobrescribeYSeNumera)
{
    ASSERT_EQ(0, g_mkdir_with_parents((base + "/Ana").c_str(), 0755));
    Escribir_Fichero(base + "/Ana/informe.pdf", "el primero");
    Escribir_Fichero(base + "/Ana/informe (1).pdf", "el segundo");
    const std::string contenido = "el tercero";
    ASSERT_EQ(1, Recibir("informe.pdf", contenido, Sha256(contenido))) << motivo;
    EXPECT_STREQ("informe (2).pdf", final);
    EXPECT_EQ("el primero", Leer_Fichero(base + "/Ana/informe.pdf"));
    EXPECT_EQ("el segundo", Leer_Fichero(base + "/Ana/informe (1).pdf"));
    EXPECT_EQ(contenido, Leer_Fichero(base + "/Ana/informe (2).pdf"));
    // A folder or a dangling link by that name is taken as much as a file.
    ASSERT_EQ(0, mkdir((base + "/Ana/LEEME").c_str(), 0755));
    // The target does not exist, so a check that follows links would take this name for a free
    // one.
    ASSERT_EQ(0, symlink(t.Fichero("no_esta").c_str(), (base + "/Ana/LEEME (1)").c_str()));
    ASSERT_EQ(1, Recibir("LEEME", "hola", Sha256("hola"))) << motivo;
    EXPECT_STREQ("LEEME (2)", final);
    EXPECT_FALSE(g_file_test(t.Fichero("no_esta").c_str(), G_FILE_TEST_EXISTS)) << "the link was followed";
}

TEST_F(Descarga, UnEnlacePlantadoEnLasDescargasNoSeSigue)
{
    const std::string fuera = t.Fichero("fuera");
    ASSERT_EQ(0, mkdir(fuera.c_str(), 0755));
    Escribir_Fichero(fuera + "/a.jpg", "de fuera");
    struct Caso {
        const char *nombre;
        const char *enlace;  // under base
        const char *ruta;
    } casos[] = {
        {"the sender's folder", "Ana", "a.jpg"},
        {"a folder of the path", "Ana/fotos", "fotos/a.jpg"},
        {"a folder deeper down", "Ana/fotos/2026", "fotos/2026/a.jpg"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        // Clears the link of the previous case. rm -rf removes a link without entering its target,
        // so the folder outside survives.
        Ejecutar("rm -rf " + Citar(base));
        std::string enlace = base + "/" + c.enlace;
        // Creates only the folders above the link: for "Ana/fotos/2026" that is "Ana/fotos", and
        // for "Ana" it is base itself.
        ASSERT_EQ(0, g_mkdir_with_parents(enlace.substr(0, enlace.rfind('/')).c_str(), 0755));
        ASSERT_EQ(0, symlink(fuera.c_str(), enlace.c_str()));
        Destino *d = Destino_Abrir(base.c_str(), "Ana", c.ruta, 4, motivo, sizeof motivo);
        EXPECT_EQ(nullptr, d);
        if (d)
            Destino_Descartar(d);
        EXPECT_NE(std::string::npos, std::string(motivo).find("enlace")) << motivo;
        EXPECT_EQ((std::set<std::string>{"a.jpg"}), Arbol(fuera)) << "something was made outside";
    }
    // A link planted as the .part itself: neither a new file nor a resumed one writes through it.
    Ejecutar("rm -rf " + Citar(base));
    ASSERT_EQ(0, g_mkdir_with_parents((base + "/Ana").c_str(), 0755));
    ASSERT_EQ(0, symlink((fuera + "/a.jpg").c_str(), (base + "/Ana/a.jpg.part").c_str()));
    EXPECT_EQ(nullptr, Destino_Abrir(base.c_str(), "Ana", "a.jpg", 4, motivo, sizeof motivo));
    // Resuming needs its own check, since it is the call that accepts a .part already there.
    EXPECT_EQ(nullptr, Destino_Reanudar(base.c_str(), "Ana", "a.jpg", 4, motivo, sizeof motivo));
    EXPECT_EQ("de fuera", Leer_Fichero(fuera + "/a.jpg"));
    // A link planted as the final name is a name taken, not a way out.
    ASSERT_EQ(0, unlink((base + "/Ana/a.jpg.part").c_str()));
    ASSERT_EQ(0, symlink((fuera + "/a.jpg").c_str(), (base + "/Ana/a.jpg").c_str()));
    ASSERT_EQ(1, Recibir("a.jpg", "nuevo", Sha256("nuevo"))) << motivo;
    EXPECT_STREQ("a (1).jpg", final);
    EXPECT_EQ("de fuera", Leer_Fichero(fuera + "/a.jpg"));
    EXPECT_EQ((std::set<std::string>{"a.jpg"}), Arbol(fuera));
}

TEST_F(Descarga, SinSitioSeRechazaSinDejarNadaYLoEscritoSeDescuenta)
{
    Destino_Fijar_Espacio_Libre(1000);
    // One byte over the free figure is refused, and the 1000 bytes tried below fit exactly, so no
    // margin is kept back.
    EXPECT_EQ(nullptr, Destino_Abrir(base.c_str(), "Ana", "fotos/2026/a.jpg", 1001, motivo, sizeof motivo));
    EXPECT_NE(std::string::npos, std::string(motivo).find("No hay sitio")) << motivo;
    EXPECT_EQ(std::set<std::string>{}, Arbol(base)) << "folders were left";
    Destino *d = Destino_Abrir(base.c_str(), "Ana", "fotos/2026/a.jpg", 1000, motivo, sizeof motivo);
    ASSERT_NE(nullptr, d) << motivo;
    Destino_Descartar(d);

    // Half of a 1 MiB file written in an earlier run: resuming needs room for the other half only.
    Destino_Fijar_Espacio_Libre(-1);
    const std::string contenido = Bytes(MiB, 3);
    d = Destino_Abrir(base.c_str(), "Ana", "b.bin", MiB, motivo, sizeof motivo);
    ASSERT_NE(nullptr, d) << motivo;
    ASSERT_EQ(0, Destino_Escribir(d, 0, (const guint8 *)contenido.data(), MiB / 2));
    // Closing keeps the .part and its bytes for a later Destino_Reanudar, whereas
    // Destino_Descartar deletes it.
    Destino_Cerrar(d);
    // The missing half is 524288 bytes and the figure is 528384: enough to resume, yet far short
    // of the 1048576 that a new file of the same size needs further down.
    Destino_Fijar_Espacio_Libre(MiB / 2 + 4096);
    d = Destino_Reanudar(base.c_str(), "Ana", "b.bin", MiB, motivo, sizeof motivo);
    EXPECT_NE(nullptr, d) << motivo;
    if (d)
        Destino_Cerrar(d);
    EXPECT_EQ(nullptr, Destino_Abrir(base.c_str(), "Ana", "c.bin", MiB, motivo, sizeof motivo));
}

TEST_F(Descarga, EnUnSistemaDeArchivosPequenhoCuentaLoQueDiceStatvfs)
{
    // A tmpfs of 2 MiB (this process is root in a mount namespace of its own: tests/entorno/aislado.sh).
    const std::string pequenho = t.Fichero("pequenho");
    ASSERT_EQ(0, mkdir(pequenho.c_str(), 0755));
    ASSERT_EQ(0, mount("parlox-pequenho", pequenho.c_str(), "tmpfs", 0, "size=2m")) << strerror(errno);
    EXPECT_EQ(nullptr, Destino_Abrir(pequenho.c_str(), "Ana", "grande.iso", 3 * MiB, motivo, sizeof motivo));
    EXPECT_NE(std::string::npos, std::string(motivo).find("No hay sitio")) << motivo;
    EXPECT_EQ(std::set<std::string>{}, Arbol(pequenho));
    Destino *d = Destino_Abrir(pequenho.c_str(), "Ana", "mediano.iso", MiB, motivo, sizeof motivo);
    EXPECT_NE(nullptr, d) << motivo;
    // A disk that fills anyway (the room was checked, then taken) gives ENOSPC back.
    Destino_Fijar_Espacio_Libre(G_MAXINT64);
    Destino *lleno = Destino_Abrir(pequenho.c_str(), "Ana", "lleno.iso", 4 * MiB, motivo, sizeof motivo);
    ASSERT_NE(nullptr, lleno) << motivo;
    const std::string bloque = Bytes(MiB, 4);
    int error = 0;
    // Stops at the first error, which comes by the third block at the latest, because 3 MiB cannot
    // fit in 2.
    for (guint64 desde = 0; desde < 4 * MiB && error == 0; desde += MiB)
        error = Destino_Escribir(lleno, desde, (const guint8 *)bloque.data(), MiB);
    EXPECT_EQ(ENOSPC, error);
    Destino_Descartar(lleno);
    // Both files have to be released before the umount, which fails with EBUSY while a file on the
    // mount is open.
    if (d)
        Destino_Descartar(d);
    EXPECT_EQ(0, umount(pequenho.c_str()));
}

TEST_F(Descarga, ReanudarConservaLosBytesYLosBloquesSeComprueban)
{
    // Two whole blocks and a tail of 10 bytes, so the size is not a multiple of the block.
    const std::string contenido = Bytes(2 * MiB + 10, 6);
    Destino *d = Destino_Abrir(base.c_str(), "Ana", "fotos/a.jpg", contenido.size(), motivo, sizeof motivo);
    ASSERT_NE(nullptr, d) << motivo;
    ASSERT_EQ(0, Destino_Escribir(d, 0, (const guint8 *)contenido.data(), MiB));
    Destino_Cerrar(d);  // the run is killed here
    EXPECT_EQ(nullptr, Destino_Abrir(base.c_str(), "Ana", "fotos/a.jpg", contenido.size(), motivo, sizeof motivo))
        << "a fresh start must not take the .part's place";
    d = Destino_Reanudar(base.c_str(), "Ana", "fotos/a.jpg", contenido.size(), motivo, sizeof motivo);
    ASSERT_NE(nullptr, d) << motivo;
    EXPECT_EQ(1, Destino_Verificar_Bloque(d, 0, MiB, Sha256(contenido.substr(0, MiB)).data()));
    // Nothing was written to this block yet, so it reads as zeros and gives 0, a mismatch, as
    // opposed to the -1 of a range that cannot be checked.
    EXPECT_EQ(0, Destino_Verificar_Bloque(d, MiB, MiB, Sha256(contenido.substr(MiB, MiB)).data()));
    // The file does have 10 bytes from this offset, but the range asked for runs beyond them and
    // is refused whole instead of being shortened.
    EXPECT_EQ(-1, Destino_Verificar_Bloque(d, 2 * MiB, MiB, Sha256("").data())) << "past the end";
    ASSERT_EQ(0, Destino_Escribir(d, MiB, (const guint8 *)contenido.data() + MiB, contenido.size() - MiB));
    EXPECT_EQ(1, Destino_Verificar_Bloque(d, MiB, MiB, Sha256(contenido.substr(MiB, MiB)).data()));
    // The hash covers the bytes written before the close as well as those added after resuming.
    ASSERT_EQ(1, Destino_Terminar(d, Sha256(contenido).data(), final, sizeof final, motivo, sizeof motivo)) << motivo;
    EXPECT_EQ(contenido, Leer_Fichero(base + "/Ana/fotos/a.jpg"));
    // Resuming with nothing there starts anew.
    d = Destino_Reanudar(base.c_str(), "Ana", "otro", 5, motivo, sizeof motivo);
    ASSERT_NE(nullptr, d) << motivo;
    Destino_Descartar(d);
    EXPECT_FALSE(g_file_test((base + "/Ana/otro.part").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Descarga, UnaRutaQueElManifiestoNoAdmitiriaSeRechaza)
{
    for (const char *ruta : {"../fuera", "/etc/passwd", "a//b", "", "a/./b", "a\x01"}) {
        SCOPED_TRACE(ruta);
        EXPECT_EQ(nullptr, Destino_Abrir(base.c_str(), "Ana", ruta, 1, motivo, sizeof motivo));
    }
    EXPECT_EQ(nullptr, Destino_Abrir(base.c_str(), "Ana", "a", MAX_TAMANHO_OFERTA + 1, motivo, sizeof motivo));
    // Looks at the parent of base, so it would show a file that climbed out of the download
    // folder, and it also proves that base itself was not created.
    EXPECT_EQ(std::set<std::string>{}, Arbol(t.Ruta()));
}

}  // namespace
