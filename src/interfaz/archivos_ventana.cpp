/*
 * Ties the room's file transfers to the window in both directions. The user's actions reach the
 * Archivos functions through one table; news of an offer comes back through another, where Poner
 * turns it into a row.
 */
#include "archivos_ventana.hpp"

#include <glib.h>

#include <cstring>

#include "archivos.hpp"
#include "avisos.hpp"
#include "conversacion.hpp"
#include "ventana_transferencias.hpp"

// Ids pass as bare pointers with no length, so both sizes must agree.
static_assert(LONG_ID_FILA == 16 && LONG_ID_OFERTA_LINEA == 16);

static Estado_Transferencia Estado_Fila(Estado_Oferta e)
{
    switch (e) {
    case OFERTA_OFRECIDA:
        return TRANSFERENCIA_OFRECIDA;
    case OFERTA_EN_CURSO:
        return TRANSFERENCIA_EN_CURSO;
    case OFERTA_PAUSADA:
        return TRANSFERENCIA_PAUSADA;
    case OFERTA_TERMINADA:
        return TRANSFERENCIA_TERMINADA;
    case OFERTA_RECHAZADA:
        return TRANSFERENCIA_RECHAZADA;
    case OFERTA_FALLIDA:
        return TRANSFERENCIA_FALLIDA;
    case OFERTA_PROPIA:
        return TRANSFERENCIA_PROPIA;
    case OFERTA_PREPARANDO:
        return TRANSFERENCIA_PREPARANDO;
    }
    // A value outside the enum shows as failed; with no default above, the compiler can warn of a
    // state left out.
    return TRANSFERENCIA_FALLIDA;
}

static void Poner(const Vista_Oferta *v)
{
    // One buffer serves every call, so it is cleared first, and its contents hold only until the
    // next call.
    static Fila_Transferencia f;
    memset(&f, 0, sizeof f);
    memcpy(f.id, v->id, LONG_ID_FILA);
    g_strlcpy(f.nombre, v->nombre, sizeof f.nombre);
    g_strlcpy(f.remitente, v->remitente, sizeof f.remitente);
    f.tamanho = v->tamanho;
    f.hechos = v->hechos;
    f.bytes_por_segundo = v->bytes_por_segundo;
    f.estado = Estado_Fila(v->estado);
    g_strlcpy(f.detalle, v->detalle, sizeof f.detalle);
    g_strlcpy(f.carpeta, v->carpeta, sizeof f.carpeta);
    Transferencias_Poner(&f);
}

static void Linea(const char *texto, const guint8 *id) { Conversacion_Mostrar_Oferta(texto, id); }

void Iniciar_Archivos_Ventana()
{
    // Filled by position: two functions of the same type swapped here would still compile.
    static const Acciones_Transferencias acciones = {Archivos_Guardar,  Archivos_Rechazar, Archivos_Pausar,
                                                     Archivos_Reanudar, Archivos_Cancelar, Archivos_Ofrecer,
                                                     Archivos_En_Curso};
    Set_Acciones_Transferencias(&acciones);
    static const Ganchos_Archivos ganchos = {Poner, Transferencias_Quitar, Linea, Avisar_Archivo, Conversacion_Aviso};
    Iniciar_Archivos(&ganchos);
}
