// The window "Transferencias": every file offered in the room or by this copy, its progress, and the
// user's actions on it. The room's side puts rows in and takes them out through this header, and
// gets the user's choices back through the actions it sets.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

constexpr int LONG_ID_FILA = 16;  // an offer's id: as long as the room's offer ids

enum Estado_Transferencia {
    TRANSFERENCIA_OFRECIDA,    // offered to this copy, not taken yet
    TRANSFERENCIA_EN_CURSO,
    TRANSFERENCIA_PAUSADA,
    TRANSFERENCIA_TERMINADA,
    TRANSFERENCIA_RECHAZADA,
    TRANSFERENCIA_FALLIDA,
    TRANSFERENCIA_PROPIA,      // this copy's own offer, served to whoever takes it
    TRANSFERENCIA_PREPARANDO,  // this copy's own offer while its files are hashed
};

struct Fila_Transferencia {
    guint8 id[LONG_ID_FILA];
    char nombre[256];          // the file's or folder's name, as the offer gives it
    char remitente[100];       // who offered it
    guint64 tamanho;           // bytes in all
    guint64 hechos;            // bytes received (or hashed, while preparing; served, for one's own)
    double bytes_por_segundo;  // the current rate; 0 when unknown
    Estado_Transferencia estado;
    char detalle[256];         // a word on the state, e.g. why it failed; "" for none
    char carpeta[4096];        // where it is saved (or, for one's own, where it lies); "" for none
};

// What the user's buttons call, with the row's id. `carpeta` NULL: the download folder.
// `ip_destinatario` NULL: to the whole room. `en_curso` gives 1 while anything is sent or received.
// Any of them may be NULL: the button then does nothing.
struct Acciones_Transferencias {
    void (*guardar)(const guint8 *id, const char *carpeta);
    void (*rechazar)(const guint8 *id);
    void (*pausar)(const guint8 *id);
    void (*reanudar)(const guint8 *id);
    void (*cancelar)(const guint8 *id);
    void (*ofrecer)(const char *const *rutas, int n, const char *ip_destinatario);
    int (*en_curso)();
};

// Keeps a copy of `a` (NULL: no actions).
void Set_Acciones_Transferencias(const Acciones_Transferencias *a);
const Acciones_Transferencias *Get_Acciones_Transferencias();

// Adds the row of f->id, or updates it in place when it is there: only what changed is drawn
// again, so a row may be updated many times a second.
void Transferencias_Poner(const Fila_Transferencia *f);
void Transferencias_Quitar(const guint8 *id);
// Opens the window, or raises it when it is open.
void Mostrar_Transferencias();
// The same, with the row of `id` brought into view when there is one.
void Mostrar_Transferencia(const guint8 *id);

extern int estado_ventana_transferencias;  // 1 while the window is open
extern GtkWidget *ventana_transferencias;

// Returns the window not yet shown, every child shown and registered. Its list shows the rows,
// which live on while the window is closed; its buttons act on the row selected.
GtkWidget *create_ventana_transferencias();

// The rows as the window's list shows them, one per offer in the order they came. Only the texts
// of a row that changed are set again, and a row changed tells the list to draw that row alone.
enum Columna_Transferencia {
    COLUMNA_ID,          // the id in hexadecimal
    COLUMNA_NOMBRE,      // the texts in display form
    COLUMNA_TAMANHO,
    COLUMNA_REMITENTE,
    COLUMNA_PORCENTAJE,  // 0..100, the progress bar's fill
    COLUMNA_PROGRESO,    // the progress bar's text
    COLUMNA_DETALLE,
    NUM_COLUMNAS_TRANSFERENCIA
};
GtkTreeModel *Modelo_Transferencias();
// Selects the row of `id` in the open window and brings it into view: 0 when there is none.
int Seleccionar_Transferencia(const guint8 *id);

// The progress bar's text for a row: percentage, rate and time left, or the state in words.
void Texto_Progreso(const Fila_Transferencia *f, char *area, std::size_t tam);
