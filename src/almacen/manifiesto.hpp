// What an offer of files holds: the relative paths, sizes and SHA-256 of its files, its block size
// and one SHA-256 per block. The offering copy builds it off the main loop from the files the user
// picked and keeps, beside it, where each file is on its own disk; a taking copy gets the encoded
// form from a peer and reads it back here, validating every byte of it.
#pragma once

#include <glib.h>

constexpr int LONG_ID_OFERTA = 16;     // random bytes naming an offer
constexpr int LONG_HASH_ARCHIVO = 32;  // SHA-256
constexpr int MAX_ENTRADAS_OFERTA = 10000;
constexpr guint64 MAX_TAMANHO_OFERTA = 1000000000000ULL;  // 1 TB
constexpr guint32 BLOQUE_MINIMO = 1u << 20;               // 1 MiB
constexpr guint32 MAX_BLOQUES_OFERTA = 65536;
// The file index that names the manifest itself in a pull; it is served in blocks of BLOQUE_MINIMO.
constexpr guint32 ARCHIVO_MANIFIESTO = 0xFFFFFFFFu;

// Bytes of one name component (a file or folder name), and of a whole relative path.
constexpr int MAX_LONG_COMPONENTE = 255;
constexpr int MAX_LONG_RUTA = 4095;
// Room for a reason given back to the caller (a Spanish sentence naming at most one path).
constexpr int TAM_MOTIVO_MANIFIESTO = 512;

struct Entrada_Manifiesto {
    char *ruta;  // relative, '/'-separated UTF-8: "fotos/2026/a.jpg"
    guint64 tamanho;
    guint8 hash[LONG_HASH_ARCHIVO];  // of the whole file
    guint32 primer_bloque;           // index of its first block hash in hashes_bloques
    guint32 num_bloques;             // ceil(tamanho / tam_bloque); 0 for an empty file
};

struct Manifiesto {
    guint32 tam_bloque;  // Tam_Bloque_Oferta of the entries' sizes
    int num_entradas;
    Entrada_Manifiesto *entradas;
    guint32 num_bloques;      // sum of the entries' num_bloques
    guint8 *hashes_bloques;   // num_bloques * LONG_HASH_ARCHIVO: file order, then block order
    guint64 total;            // sum of the sizes
    char nombre[MAX_LONG_COMPONENTE + 1];  // the folder's name, or the first file's
};

// The offering copy's side, never sent: where each entry is on disk and what it was when hashed.
struct Origen_Entrada {
    char *ruta_local;  // absolute
    guint64 tamanho;
    gint64 mtime_s;
    glong mtime_ns;
    guint64 dispositivo, inodo;
};
struct Origen_Manifiesto {
    int num_entradas;  // the same entries, in the same order, as its manifest
    Origen_Entrada *entradas;
};

// ---- Rules every name and path obeys ----

// Block size of an offer whose files have these sizes: the smallest power of two from BLOQUE_MINIMO
// up whose blocks (the sum of ceil(size / block) over the files) are at most MAX_BLOQUES_OFERTA.
// 0 when none fits in 32 bits (never for an offer within MAX_TAMANHO_OFERTA and
// MAX_ENTRADAS_OFERTA).
guint32 Tam_Bloque_Oferta(const guint64 *tamanhos, int n);
// Blocks of a file of `tamanho` bytes.
guint32 Bloques_Archivo(guint64 tamanho, guint32 tam_bloque);

// 1 when `largo` bytes of `nombre` can be one component of a path on any copy's disk: valid UTF-8,
// 1 to MAX_LONG_COMPONENTE bytes, not "." nor "..", no '/', no control, format, line or paragraph
// separator character. Otherwise 0 and the reason in `motivo` (`tam` bytes; may be NULL).
int Nombre_Valido(const char *nombre, gsize largo, char *motivo, gsize tam);
// 1 when `largo` bytes of `ruta` are a relative path of valid components joined by single '/',
// at most MAX_LONG_RUTA bytes. Otherwise 0 and the reason.
int Ruta_Valida(const char *ruta, gsize largo, char *motivo, gsize tam);

// A reason cut by its area's size ends at a whole character: cuts off a broken last one.
void Cerrar_Motivo(char *motivo);
// Writes a reason (printf-style) into `tam` bytes of `motivo` (may be NULL), ending at a whole
// character. Returns 0, so a check can fail with `return Fallar_Con(...)`.
int Fallar_Con(char *motivo, gsize tam, const char *formato, ...) G_GNUC_PRINTF(3, 4);

// ---- Building, off the main loop ----

struct Preparacion_Manifiesto;
// `hechos` bytes of `total` hashed; at most about ten calls a second.
typedef void (*Progreso_Manifiesto)(guint64 hechos, guint64 total, gpointer datos);
// The end: the manifest and its origin (the callee owns both: Liberar_Manifiesto, Liberar_Origen),
// or NULL for both and a Spanish reason.
typedef void (*Fin_Manifiesto)(Manifiesto *manifiesto, Origen_Manifiesto *origen, const char *motivo,
                               gpointer datos);

// Starts building the manifest of `n` local paths on a thread of its own and returns at once: either
// one folder (walked through, its files' paths starting with the folder's name; symbolic links are
// never followed and, like fifos, sockets and devices, left out) or one or more regular files (their
// paths are their names; two with one name are refused rather than renamed, so what the takers see
// is what the user picked). Every file is read once: its block hashes and its SHA-256 come from the
// same pass. An entry that cannot be read, a name another copy would refuse, more than
// MAX_ENTRADAS_OFERTA files or MAX_TAMANHO_OFERTA bytes, or a file that changes while it is read
// fails the whole build. Both callbacks run on the main loop (the default main context); `fin`
// exactly once unless cancelled. The handle is valid until `fin` has run.
Preparacion_Manifiesto *Preparar_Manifiesto(const char *const *rutas, int n, Progreso_Manifiesto progreso,
                                            Fin_Manifiesto fin, gpointer datos);
// From the main loop: stops the build as soon as the thread sees it (within one read); neither
// callback runs after this. The handle is gone.
void Cancelar_Preparacion(Preparacion_Manifiesto *preparacion);

// ---- The encoded form ----
//
// Big-endian throughout:
//   "PXMF", version (1 byte, 1)
//   tam_bloque u32, total u64, num_entradas u32, num_bloques u32
//   nombre: length u16, bytes
//   each entry: length u16, path bytes, size u64, SHA-256 (32 bytes)
//   the block hashes: num_bloques * 32 bytes
// Each entry's first block and block count follow from the sizes and the block size, so they are
// not sent and cannot disagree.

// Newly allocated bytes (g_free), their length in `largo`.
guint8 *Codificar_Manifiesto(const Manifiesto *manifiesto, gsize *largo);
// SHA-256 of `largo` bytes: of an encoded manifest (what an offer announces), or of a block.
void Hash_Manifiesto(const guint8 *bytes, gsize largo, guint8 hash[LONG_HASH_ARCHIVO]);
// A peer's bytes read back: the manifest, or NULL and the reason (`tam` bytes of `motivo`). Every
// path, count, size, the block size and the layout of the blocks are checked, and nothing may
// follow the last block hash.
Manifiesto *Decodificar_Manifiesto(const guint8 *bytes, gsize largo, char *motivo, gsize tam);

// The hash of block `bloque` of entry `entrada` (which must exist).
const guint8 *Hash_Bloque(const Manifiesto *manifiesto, int entrada, guint32 bloque);

void Liberar_Manifiesto(Manifiesto *manifiesto);
void Liberar_Origen(Origen_Manifiesto *origen);

// ---- Serving ----

enum Resultado_Origen {
    ORIGEN_LEIDO = 0,     // `*leidos` bytes read (fewer than asked only at the end of the file)
    ORIGEN_CAMBIADO = 1,  // the file is gone, or its size, time of change or identity differ
                          // from when it was hashed: it must not be served any more
    ORIGEN_ERROR = -1,    // no such entry, a range past its end, or the disk failed
};
// Reads up to `largo` bytes of entry `entrada` from byte `desde` into `area`. Safe from any thread.
Resultado_Origen Leer_Origen(const Origen_Manifiesto *origen, int entrada, guint64 desde, guint8 *area,
                             gsize largo, gsize *leidos);
