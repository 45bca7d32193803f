// The interface texts in six languages; the English column is the lookup key.
// clang-format off
#include "overlay/i18n.h"

namespace qnet::i18n {

// T matches the English cell byte for byte, so "Invite" and "Invite " are separate rows, and
// changing a key means changing the literal in the calling code too. Format specifiers must keep
// their type and order in each cell, as in "%u of %zu unlocked", because the arguments do not
// change with the language. The "##email" tails stay untranslated. A null or empty cell shows
// English, which is why "'s game" has a single space in French, Spanish and Italian. The number of
// rows must equal kRowCount: missing ones would have null keys when the index is built.
const Row kRows[kRowCount] = {
    // 0
    {{"That does not look like an email address.", "Cela ne ressemble pas à une adresse e-mail.", "Eso no parece una dirección de correo.", "Non sembra un indirizzo email.", "メールアドレスの形式ではありません。", "이메일 주소 형식이 아닙니다."}},
    // 1
    {{"Another account already uses that address.", "Un autre compte utilise déjà cette adresse.", "Otra cuenta ya usa esa dirección.", "Un altro account usa già questo indirizzo.", "そのアドレスは別のアカウントで使われています。", "다른 계정이 이미 그 주소를 사용합니다."}},
    // 2
    {{"Two letters: CA, US, FR, JP...", "Deux lettres : CA, US, FR, JP...", "Dos letras: CA, US, FR, JP...", "Due lettere: CA, US, FR, JP...", "2 文字: CA、US、FR、JP...", "두 글자: CA, US, FR, JP..."}},
    // 3
    {{"The current password is wrong.", "Le mot de passe actuel est incorrect.", "La contraseña actual es incorrecta.", "La password attuale è sbagliata.", "現在のパスワードが違います。", "현재 비밀번호가 틀렸습니다."}},
    // 4
    {{"A password is at least 8 characters.", "Un mot de passe fait au moins 8 caractères.", "Una contraseña tiene al menos 8 caracteres.", "Una password ha almeno 8 caratteri.", "パスワードは 8 文字以上です。", "비밀번호는 8자 이상입니다."}},
    // 5
    {{"The two new passwords differ.", "Les deux nouveaux mots de passe diffèrent.", "Las dos contraseñas nuevas no coinciden.", "Le due nuove password sono diverse.", "2 つの新しいパスワードが一致しません。", "새 비밀번호 두 개가 다릅니다."}},
    // 6
    {{"The server could not be reached.", "Le serveur est injoignable.", "No se pudo contactar con el servidor.", "Impossibile raggiungere il server.", "サーバーに接続できませんでした。", "서버에 연결할 수 없습니다."}},
    // 7
    {{"%u G   your account", "%u G   votre compte", "%u G   tu cuenta", "%u G   il tuo account", "%u G   あなたのアカウント", "%u G   내 계정"}},
    // 8
    {{"Sign out", "Se déconnecter", "Cerrar sesión", "Esci", "サインアウト", "로그아웃"}},
    // 9
    {{"Recovery email", "E-mail de récupération", "Correo de recuperación", "Email di recupero", "復旧用メール", "복구 이메일"}},
    // 10
    {{"None. If you forget your password, this account cannot be recovered.", "Aucun. Si vous oubliez votre mot de passe, ce compte ne pourra pas être récupéré.", "Ninguno. Si olvidas tu contraseña, esta cuenta no se podrá recuperar.", "Nessuno. Se dimentichi la password, questo account non potrà essere recuperato.", "なし。パスワードを忘れると、このアカウントは復旧できません。", "없음. 비밀번호를 잊으면 이 계정은 복구할 수 없습니다."}},
    // 11
    {{"A code can be sent to %s if you forget your password.", "Un code peut être envoyé à %s si vous oubliez votre mot de passe.", "Se puede enviar un código a %s si olvidas tu contraseña.", "Se dimentichi la password, un codice può essere inviato a %s.", "パスワードを忘れたときは %s にコードを送れます。", "비밀번호를 잊으면 %s(으)로 코드를 보낼 수 있습니다."}},
    // 12
    {{"Only for getting back in. Nothing else is ever sent to it - no news, no updates - and it is never shown to other players.", "Uniquement pour récupérer l'accès. Rien d'autre n'y est jamais envoyé - ni actualités, ni mises à jour - et elle n'est jamais montrée aux autres joueurs.", "Solo para recuperar el acceso. Nunca se envía nada más - ni noticias, ni novedades - y nunca se muestra a otros jugadores.", "Solo per rientrare. Non vi viene mai inviato altro - niente notizie, niente aggiornamenti - e non è mai mostrata agli altri giocatori.", "アクセスを取り戻すためだけに使います。それ以外は何も送られず（ニュースも更新情報もなし）、他のプレイヤーに表示されることもありません。", "다시 로그인할 때만 사용합니다. 다른 것은 보내지 않으며(소식도 업데이트도 없음) 다른 플레이어에게 표시되지 않습니다."}},
    // 13
    {{"Save##email", "Enregistrer##email", "Guardar##email", "Salva##email", "保存##email", "저장##email"}},
    // 14
    {{"Remove##email", "Supprimer##email", "Quitar##email", "Rimuovi##email", "削除##email", "삭제##email"}},
    // 15
    {{"Saving...", "Enregistrement...", "Guardando...", "Salvataggio...", "保存中...", "저장하는 중..."}},
    // 16
    {{"Country", "Pays", "País", "Paese", "国", "국가"}},
    // 17
    {{"Two letters, shown on your gamercard to friends. Optional.", "Deux lettres, affichées sur votre carte de joueur pour vos amis. Facultatif.", "Dos letras, se muestran a tus amigos en tu tarjeta de jugador. Opcional.", "Due lettere, mostrate agli amici sulla tua scheda giocatore. Facoltativo.", "2 文字。ゲーマーカードでフレンドに表示されます。任意。", "두 글자로, 게이머카드에서 친구에게 표시됩니다. 선택 사항."}},
    // 18
    {{"Save##country", "Enregistrer##country", "Guardar##country", "Salva##country", "保存##country", "저장##country"}},
    // 19
    {{"Remove##country", "Supprimer##country", "Quitar##country", "Rimuovi##country", "削除##country", "삭제##country"}},
    // 20
    {{"Password", "Mot de passe", "Contraseña", "Password", "パスワード", "비밀번호"}},
    // 21
    {{"Changing it signs every other device out of this account. This one stays signed in.", "Le changer déconnecte tous les autres appareils de ce compte. Celui-ci reste connecté.", "Cambiarla cierra la sesión de esta cuenta en los demás dispositivos. Este sigue conectado.", "Cambiarla disconnette tutti gli altri dispositivi da questo account. Questo resta connesso.", "変更すると、他のすべての端末でこのアカウントからサインアウトします。この端末はサインインしたままです。", "변경하면 다른 모든 기기가 이 계정에서 로그아웃됩니다. 이 기기는 로그인 상태를 유지합니다."}},
    // 22
    {{"Current password", "Mot de passe actuel", "Contraseña actual", "Password attuale", "現在のパスワード", "현재 비밀번호"}},
    // 23
    {{"New password", "Nouveau mot de passe", "Contraseña nueva", "Nuova password", "新しいパスワード", "새 비밀번호"}},
    // 24
    {{"New password again", "Nouveau mot de passe (confirmation)", "Repite la contraseña nueva", "Ripeti la nuova password", "新しいパスワード（確認）", "새 비밀번호 확인"}},
    // 25
    {{"Change password", "Changer le mot de passe", "Cambiar contraseña", "Cambia password", "パスワードを変更", "비밀번호 변경"}},
    // 26
    {{"Changing...", "Modification...", "Cambiando...", "Modifica in corso...", "変更中...", "변경하는 중..."}},
    // 27
    {{"Add a title on the Home tab first.", "Ajoutez d'abord un titre dans l'onglet Accueil.", "Primero añade un título en la pestaña Inicio.", "Aggiungi prima un titolo nella scheda Home.", "まずホームタブでタイトルを追加してください。", "먼저 홈 탭에서 타이틀을 추가하세요."}},
    // 28
    {{"Achievements", "Succès", "Logros", "Obiettivi", "実績", "도전 과제"}},
    // 29
    {{"Refresh", "Actualiser", "Actualizar", "Aggiorna", "更新", "새로 고침"}},
    // 30
    {{"loading...", "chargement...", "cargando...", "caricamento...", "読み込み中...", "불러오는 중..."}},
    // 31
    {{"This server has not imported this title's achievements yet. Whoever runs the server can import them with its title import tool.", "Ce serveur n'a pas encore importé les succès de ce titre. L'administrateur du serveur peut les importer avec son outil d'importation.", "Este servidor aún no ha importado los logros de este título. Quien administra el servidor puede importarlos con su herramienta de importación.", "Questo server non ha ancora importato gli obiettivi di questo titolo. Chi gestisce il server può importarli con il suo strumento di importazione.", "このサーバーはまだこのタイトルの実績をインポートしていません。サーバーの管理者がインポートツールで取り込めます。", "이 서버는 아직 이 타이틀의 도전 과제를 가져오지 않았습니다. 서버 관리자가 가져오기 도구로 가져올 수 있습니다."}},
    // 32
    {{"%u / %u G, %u of %zu unlocked", "%u / %u G, %u sur %zu débloqués", "%u / %u G, %u de %zu desbloqueados", "%u / %u G, %u su %zu sbloccati", "%u / %u G、%u / %zu 解除済み", "%u / %u G, %u개 달성 / 전체 %zu개"}},
    // 33
    {{"Secret achievement", "Succès secret", "Logro secreto", "Obiettivo segreto", "シークレット実績", "비밀 도전 과제"}},
    // 34
    {{"unlocked %s", "débloqué le %s", "desbloqueado el %s", "sbloccato il %s", "%s に解除", "%s 달성"}},
    // 35
    {{"Continue playing to unlock this secret achievement.", "Continuez à jouer pour débloquer ce succès secret.", "Sigue jugando para desbloquear este logro secreto.", "Continua a giocare per sbloccare questo obiettivo segreto.", "プレイを続けるとこのシークレット実績を解除できます。", "계속 플레이하면 이 비밀 도전 과제를 달성할 수 있습니다."}},
    // 36
    {{"No title.", "Aucun titre.", "Ningún título.", "Nessun titolo.", "タイトルがありません。", "타이틀이 없습니다."}},
    // 37
    {{"This server has not imported the title.", "Ce serveur n'a pas importé le titre.", "Este servidor no ha importado el título.", "Questo server non ha importato il titolo.", "このサーバーはこのタイトルをインポートしていません。", "이 서버는 이 타이틀을 가져오지 않았습니다."}},
    // 38
    {{"%u of %zu unlocked", "%u sur %zu débloqués", "%u de %zu desbloqueados", "%u su %zu sbloccati", "%u / %zu 解除済み", "%u개 달성 / 전체 %zu개"}},
    // 39
    {{"View profile", "Voir le profil", "Ver perfil", "Vedi profilo", "プロフィールを見る", "프로필 보기"}},
    // 40
    {{"Profile", "Profil", "Perfil", "Profilo", "プロフィール", "프로필"}},
    // 41
    {{"Keep playing to reveal it.", "Continuez à jouer pour le révéler.", "Sigue jugando para descubrirlo.", "Continua a giocare per scoprirlo.", "プレイを続けると明らかになります。", "계속 플레이하면 공개됩니다."}},
    // 42
    {{"playing ", "joue à ", "jugando a ", "gioca a ", "プレイ中: ", "플레이 중: "}},
    // 43
    {{"a game", "un jeu", "un juego", "un gioco", "ゲーム", "게임"}},
    // 44
    {{"Start a game session first: an invitation names the session you are in.", "Lancez d'abord une session de jeu : une invitation désigne la session où vous êtes.", "Primero inicia una sesión de juego: una invitación indica la sesión en la que estás.", "Avvia prima una sessione di gioco: un invito indica la sessione in cui sei.", "まずゲームセッションを始めてください。招待はあなたのいるセッションを指します。", "먼저 게임 세션을 시작하세요. 초대는 현재 있는 세션을 가리킵니다."}},
    // 45
    {{"Message", "Message", "Mensaje", "Messaggio", "メッセージ", "메시지"}},
    // 46
    {{"Remove", "Retirer", "Quitar", "Rimuovi", "削除", "삭제"}},
    // 47
    {{"Remove ", "Retirer ", "Quitar a ", "Rimuovi ", "削除: ", "삭제: "}},
    // 48
    {{"Block", "Bloquer", "Bloquear", "Blocca", "ブロック", "차단"}},
    // 49
    {{"Block ", "Bloquer ", "Bloquear a ", "Blocca ", "ブロック: ", "차단: "}},
    // 50
    {{" (joinable)", " (rejoignable)", " (se puede unir)", " (si può entrare)", "（参加可能）", " (참가 가능)"}},
    // 51
    {{"online", "en ligne", "en línea", "online", "オンライン", "온라인"}},
    // 52
    {{"offline", "hors ligne", "sin conexión", "offline", "オフライン", "오프라인"}},
    // 53
    {{"Invite", "Inviter", "Invitar", "Invita", "招待", "초대"}},
    // 54
    {{"Invite ", "Inviter ", "Invitar a ", "Invita ", "招待: ", "초대: "}},
    // 55
    {{"request sent", "demande envoyée", "solicitud enviada", "richiesta inviata", "申請済み", "요청 보냄"}},
    // 56
    {{"Withdraw", "Annuler", "Retirar", "Ritira", "取り消す", "취소"}},
    // 57
    {{"Withdraw ", "Annuler ", "Retirar a ", "Ritira ", "取り消す: ", "취소: "}},
    // 58
    {{"%d online", "%d en ligne", "%d en línea", "%d online", "%d 人がオンライン", "%d명 온라인"}},
    // 59
    {{"Invitation sent to ", "Invitation envoyée à ", "Invitación enviada a ", "Invito inviato a ", "招待を送信しました: ", "초대를 보냈습니다: "}},
    // 60
    {{"wants to be your friend", "veut devenir votre ami", "quiere ser tu amigo", "vuole essere tuo amico", "フレンド申請が届いています", "친구 요청을 보냈습니다"}},
    // 61
    {{"Accept", "Accepter", "Aceptar", "Accetta", "承認", "수락"}},
    // 62
    {{"Accept ", "Accepter ", "Aceptar a ", "Accetta ", "承認: ", "수락:"}},
    // 63
    {{"reading your presence...", "lecture de votre présence...", "leyendo tu estado...", "lettura della tua presenza...", "状態を確認中...", "상태를 확인하는 중..."}},
    // 64
    {{"in a session of %s - friends can be invited", "dans une session de %s - vous pouvez inviter des amis", "en una sesión de %s - puedes invitar a amigos", "in una sessione di %s - puoi invitare gli amici", "%s のセッション中 - フレンドを招待できます", "%s 세션 중 - 친구를 초대할 수 있습니다"}},
    // 65
    {{"not in a game session - Invite needs one", "pas dans une session de jeu - Inviter en demande une", "no estás en una sesión de juego - Invitar necesita una", "non sei in una sessione di gioco - Invita ne richiede una", "ゲームセッション中ではありません - 招待にはセッションが必要です", "게임 세션 중이 아닙니다 - 초대하려면 세션이 필요합니다"}},
    // 66
    {{"Requests", "Demandes", "Solicitudes", "Richieste", "申請", "요청"}},
    // 67
    {{"No friends yet, and no connection to the server.", "Pas encore d'amis, et pas de connexion au serveur.", "Aún no tienes amigos y no hay conexión con el servidor.", "Ancora nessun amico e nessuna connessione al server.", "フレンドはまだおらず、サーバーにも接続していません。", "아직 친구가 없고 서버에 연결되어 있지 않습니다."}},
    // 68
    {{"Decline", "Refuser", "Rechazar", "Rifiuta", "拒否", "거절"}},
    // 69
    {{"Sent", "Envoyées", "Enviadas", "Inviate", "送信済み", "보낸 요청"}},
    // 70
    {{"unpacking", "décompression", "descomprimiendo", "estrazione", "展開中", "압축 해제 중"}},
    // 71
    {{"Cancel", "Annuler", "Cancelar", "Annulla", "キャンセル", "취소"}},
    // 72
    {{"not installed", "non installé", "no instalado", "non installato", "未インストール", "설치되지 않음"}},
    // 73
    {{"- latest is %s", "- la dernière est %s", "- la última es %s", "- l'ultima è %s", "- 最新は %s", "- 최신 버전은 %s"}},
    // 74
    {{"installed %s", "installé %s", "instalado %s", "installato %s", "インストール済み %s", "설치됨 %s"}},
    // 75
    {{"- %s is available", "- %s est disponible", "- %s está disponible", "- %s è disponibile", "- %s が利用可能", "- %s 사용 가능"}},
    // 76
    {{"- up to date", "- à jour", "- actualizado", "- aggiornato", "- 最新です", "- 최신 상태"}},
    // 77
    {{"your game data is installed", "vos données de jeu sont installées", "tus datos del juego están instalados", "i dati del gioco sono installati", "ゲームデータはインストール済みです", "게임 데이터가 설치되어 있습니다"}},
    // 78
    {{"package found", "paquet trouvé", "paquete encontrado", "pacchetto trovato", "パッケージが見つかりました", "패키지를 찾았습니다"}},
    // 79
    {{"your package is in place; the first Play unpacks it", "votre paquet est en place ; le premier lancement le décompresse", "tu paquete está en su sitio; la primera partida lo descomprime", "il pacchetto è al suo posto; il primo avvio lo estrae", "パッケージは配置済みです。最初のプレイで展開されます", "패키지가 준비되었습니다. 처음 플레이할 때 압축이 풀립니다"}},
    // 80
    {{"put your XBLA package (title %s) in:", "placez votre paquet XBLA (titre %s) dans :", "pon tu paquete XBLA (título %s) en:", "metti il pacchetto XBLA (titolo %s) in:", "XBLA パッケージ（タイトル %s）をここに置いてください:", "XBLA 패키지(타이틀 %s)를 여기에 두세요:"}},
    // 81
    {{"or drop it onto the game's own window after pressing Play", "ou déposez-le sur la fenêtre du jeu après avoir appuyé sur Jouer", "o suéltalo en la ventana del juego después de pulsar Jugar", "oppure trascinalo nella finestra del gioco dopo aver premuto Gioca", "または「プレイ」を押した後、ゲームのウィンドウにドロップしてください", "또는 플레이를 누른 뒤 게임 창에 끌어다 놓으세요"}},
    // 82
    {{"Install", "Installer", "Instalar", "Installa", "インストール", "설치"}},
    // 83
    {{"running (pid %lld)", "en cours (pid %lld)", "en ejecución (pid %lld)", "in esecuzione (pid %lld)", "実行中 (pid %lld)", "실행 중 (pid %lld)"}},
    // 84
    {{"Play", "Jouer", "Jugar", "Gioca", "プレイ", "플레이"}},
    // 85
    {{"Could not launch: ", "Lancement impossible : ", "No se pudo iniciar: ", "Avvio non riuscito: ", "起動できませんでした: ", "실행할 수 없습니다: "}},
    // 86
    {{"Update to ", "Mettre à jour vers ", "Actualizar a ", "Aggiorna a ", "更新: ", "업데이트: "}},
    // 87
    {{"Reinstall", "Réinstaller", "Reinstalar", "Reinstalla", "再インストール", "다시 설치"}},
    // 88
    {{"Folder", "Dossier", "Carpeta", "Cartella", "フォルダー", "폴더"}},
    // 89
    {{"Release notes", "Notes de version", "Notas de la versión", "Note di rilascio", "リリースノート", "릴리스 노트"}},
    // 90
    {{"New launcher version %s", "Nouvelle version du lanceur %s", "Nueva versión del lanzador %s", "Nuova versione del launcher %s", "ランチャーの新しいバージョン %s", "런처 새 버전 %s"}},
    // 91
    {{"you have %s", "vous avez %s", "tienes %s", "hai %s", "現在は %s", "현재 %s"}},
    // 92
    {{"The launcher restarts by itself when this is done.", "Le lanceur redémarre de lui-même une fois terminé.", "El lanzador se reinicia solo cuando termina.", "Al termine il launcher si riavvia da solo.", "完了するとランチャーは自動で再起動します。", "완료되면 런처가 스스로 다시 시작됩니다."}},
    // 93
    {{"Downloaded beside this one and checked against the release's SHA256SUMS, then the launcher restarts as the new version.", "Téléchargée à côté de celle-ci et vérifiée avec le SHA256SUMS de la version, puis le lanceur redémarre dans la nouvelle version.", "Se descarga junto a esta y se comprueba con el SHA256SUMS de la versión; después el lanzador se reinicia con la nueva versión.", "Viene scaricata accanto a questa e verificata con lo SHA256SUMS della versione, poi il launcher si riavvia con la nuova versione.", "このバージョンの隣にダウンロードし、リリースの SHA256SUMS で検証してから、ランチャーが新しいバージョンで再起動します。", "이 버전 옆에 내려받아 릴리스의 SHA256SUMS로 확인한 뒤 런처가 새 버전으로 다시 시작됩니다."}},
    // 94
    {{"Update and restart", "Mettre à jour et redémarrer", "Actualizar y reiniciar", "Aggiorna e riavvia", "更新して再起動", "업데이트 후 다시 시작"}},
    // 95
    {{"  %u G", "  %u G", "  %u G", "  %u G", "  %u G", "  %u G"}},
    // 96
    {{"live updates on", "mises à jour en direct activées", "actualizaciones en directo activadas", "aggiornamenti in tempo reale attivi", "ライブ更新オン", "실시간 업데이트 켜짐"}},
    // 97
    {{"live updates off", "mises à jour en direct désactivées", "actualizaciones en directo desactivadas", "aggiornamenti in tempo reale disattivati", "ライブ更新オフ", "실시간 업데이트 꺼짐"}},
    // 98
    {{"Account", "Compte", "Cuenta", "Account", "アカウント", "계정"}},
    // 99
    {{"Switch account", "Changer de compte", "Cambiar de cuenta", "Cambia account", "アカウントを切り替え", "계정 전환"}},
    // 100
    {{"  (needs password)", "  (mot de passe requis)", "  (necesita contraseña)", "  (serve la password)", "  （パスワードが必要）", "  (비밀번호 필요)"}},
    // 101
    {{"Add another account...", "Ajouter un autre compte...", "Añadir otra cuenta...", "Aggiungi un altro account...", "別のアカウントを追加...", "다른 계정 추가..."}},
    // 102
    {{"Games", "Jeux", "Juegos", "Giochi", "ゲーム", "게임"}},
    // 103
    {{"Releases come from the project's release page.", "Les versions viennent de la page des versions du projet.", "Las versiones vienen de la página de versiones del proyecto.", "Le versioni arrivano dalla pagina delle versioni del progetto.", "リリースはプロジェクトのリリースページから取得します。", "릴리스는 프로젝트의 릴리스 페이지에서 가져옵니다."}},
    // 104
    {{"checking for new releases...", "recherche de nouvelles versions...", "buscando versiones nuevas...", "ricerca di nuove versioni...", "新しいリリースを確認中...", "새 릴리스를 확인하는 중..."}},
    // 105
    {{"could not check for releases: %s", "impossible de vérifier les versions : %s", "no se pudieron comprobar las versiones: %s", "impossibile controllare le versioni: %s", "リリースを確認できませんでした: %s", "릴리스를 확인할 수 없습니다: %s"}},
    // 106
    {{"- tried again every 5 minutes", "- nouvel essai toutes les 5 minutes", "- se reintenta cada 5 minutos", "- nuovo tentativo ogni 5 minuti", "- 5 分ごとに再試行します", "- 5분마다 다시 시도합니다"}},
    // 107
    {{"releases checked just now - again in 5 minutes", "versions vérifiées à l'instant - à nouveau dans 5 minutes", "versiones comprobadas ahora mismo - otra vez en 5 minutos", "versioni controllate ora - di nuovo tra 5 minuti", "たった今リリースを確認しました - 5 分後に再確認", "방금 릴리스를 확인했습니다 - 5분 뒤 다시 확인"}},
    // 108
    {{"releases checked %d min ago - again every 5 minutes", "versions vérifiées il y a %d min - à nouveau toutes les 5 minutes", "versiones comprobadas hace %d min - otra vez cada 5 minutos", "versioni controllate %d min fa - di nuovo ogni 5 minuti", "%d 分前にリリースを確認 - 5 分ごとに再確認", "%d분 전에 릴리스 확인 - 5분마다 다시 확인"}},
    // 109
    {{"installed under %s", "installé dans %s", "instalado en %s", "installato in %s", "%s にインストール済み", "%s에 설치됨"}},
    // 110
    {{"Builds from launcher.json", "Versions de launcher.json", "Compilaciones de launcher.json", "Build da launcher.json", "launcher.json のビルド", "launcher.json의 빌드"}},
    // 111
    {{"Invitations", "Invitations", "Invitaciones", "Inviti", "招待", "초대"}},
    // 112
    {{"nothing waiting", "rien en attente", "nada pendiente", "niente in attesa", "保留中のものはありません", "대기 중인 항목 없음"}},
    // 113
    {{"When a friend invites you into their game it lands here, and as a notification. Accept starts the game if it is not running.", "Quand un ami vous invite dans sa partie, l'invitation arrive ici et en notification. Accepter lance le jeu s'il n'est pas déjà ouvert.", "Cuando un amigo te invita a su partida, llega aquí y como notificación. Aceptar inicia el juego si no está abierto.", "Quando un amico ti invita alla sua partita, l'invito arriva qui e come notifica. Accetta avvia il gioco se non è già aperto.", "フレンドからゲームに招待されると、ここと通知に届きます。「承認」を押すと、ゲームが起動していなければ起動します。", "친구가 게임에 초대하면 여기와 알림으로 도착합니다. 수락하면 게임이 실행 중이 아닐 때 게임을 시작합니다."}},
    // 114
    {{"invited you to %s", "vous a invité à %s", "te ha invitado a %s", "ti ha invitato a %s", "%s に招待されました", "%s에 초대했습니다"}},
    // 115
    {{"accepting tells the running game; it joins from there", "accepter prévient le jeu en cours ; il rejoint de lui-même", "aceptar avisa al juego en curso; se une desde ahí", "accettare avvisa il gioco in esecuzione; entra da lì", "承認すると実行中のゲームに伝わり、そこから参加します", "수락하면 실행 중인 게임에 전달되어 거기서 참가합니다"}},
    // 116
    {{"not configured here: accepting will not launch anything", "non configuré ici : accepter ne lancera rien", "no configurado aquí: aceptar no iniciará nada", "non configurato qui: accettare non avvierà nulla", "ここでは未設定: 承認しても何も起動しません", "여기에는 설정되지 않음: 수락해도 아무것도 실행되지 않습니다"}},
    // 117
    {{"accepting launches %s", "accepter lance %s", "aceptar inicia %s", "accettare avvia %s", "承認すると %s を起動します", "수락하면 %s을(를) 실행합니다"}},
    // 118
    {{"This capture is broken", "Cette capture est abîmée", "Esta captura está dañada", "Questa cattura è danneggiata", "このキャプチャは壊れています", "이 캡처는 손상되었습니다"}},
    // 119
    {{"It cannot be sent. Delete it, or capture again in the game.", "Elle ne peut pas être envoyée. Supprimez-la ou refaites une capture dans le jeu.", "No se puede enviar. Bórrala o vuelve a capturar en el juego.", "Non può essere inviata. Eliminala o cattura di nuovo nel gioco.", "送信できません。削除するか、ゲーム内でもう一度キャプチャしてください。", "보낼 수 없습니다. 삭제하거나 게임에서 다시 캡처하세요."}},
    // 120
    {{"Delete it", "La supprimer", "Borrarla", "Eliminala", "削除する", "삭제하기"}},
    // 121
    {{"%s%scaptured %s%s%s", "%s%scapturé %s%s%s", "%s%scapturado %s%s%s", "%s%scatturato %s%s%s", "%s%sキャプチャ %s%s%s", "%s%s캡처 %s%s%s"}},
    // 122
    {{" with ", " avec ", " con ", " con ", " と ", " 및 "}},
    // 123
    {{"What will be sent with your words", "Ce qui sera envoyé avec votre texte", "Lo que se enviará con tu texto", "Cosa verrà inviato con il tuo testo", "文章と一緒に送られるもの", "글과 함께 보내는 것"}},
    // 124
    {{"%s - missing", "%s - manquant", "%s - falta", "%s - mancante", "%s - 見つかりません", "%s - 없음"}},
    // 125
    {{"your machine: %s", "votre machine : %s", "tu equipo: %s", "il tuo computer: %s", "お使いのマシン: %s", "내 컴퓨터: %s"}},
    // 126
    {{"Only the developer sees the files and your machine. Everyone can read the title, what happened and how to reproduce, so the next person with the same bug finds yours.", "Seul le développeur voit les fichiers et votre machine. Tout le monde peut lire le titre, ce qui s'est passé et comment le reproduire, pour que la prochaine personne qui a le même bogue trouve le vôtre.", "Solo el desarrollador ve los archivos y tu equipo. Todos pueden leer el título, lo que pasó y cómo reproducirlo, para que la próxima persona con el mismo fallo encuentre el tuyo.", "Solo lo sviluppatore vede i file e il tuo computer. Tutti possono leggere il titolo, cosa è successo e come riprodurlo, così chi ha lo stesso bug trova il tuo.", "ファイルとお使いのマシンの情報は開発者だけが見られます。タイトル、起きたこと、再現手順は誰でも読めるので、同じ不具合に遭った人があなたの報告を見つけられます。", "파일과 내 컴퓨터 정보는 개발자만 봅니다. 제목, 일어난 일, 재현 방법은 누구나 읽을 수 있어 같은 버그를 겪은 사람이 내 보고를 찾을 수 있습니다."}},
    // 127
    {{"Title", "Titre", "Título", "Titolo", "タイトル", "제목"}},
    // 128
    {{"one line: what is wrong", "une ligne : ce qui ne va pas", "una línea: qué va mal", "una riga: cosa non va", "1 行で: 何がおかしいか", "한 줄로: 무엇이 잘못되었는지"}},
    // 129
    {{"What happened", "Ce qui s'est passé", "Qué pasó", "Cosa è successo", "起きたこと", "일어난 일"}},
    // 130
    {{"How to make it happen again", "Comment le reproduire", "Cómo hacer que vuelva a pasar", "Come farlo succedere di nuovo", "再現する方法", "다시 일어나게 하는 방법"}},
    // 131
    {{"if you know", "si vous savez", "si lo sabes", "se lo sai", "わかれば", "알고 있다면"}},
    // 132
    {{"Send to the developer", "Envoyer au développeur", "Enviar al desarrollador", "Invia allo sviluppatore", "開発者に送る", "개발자에게 보내기"}},
    // 133
    {{"Delete, it was nothing", "Supprimer, ce n'était rien", "Borrar, no era nada", "Elimina, non era niente", "削除（何でもなかった）", "삭제 (별일 아니었음)"}},
    // 134
    {{"Sending...", "Envoi...", "Enviando...", "Invio...", "送信中...", "보내는 중..."}},
    // 135
    {{"Reported by", "Signalé par", "Informado por", "Segnalato da", "報告者", "보고자"}},
    // 136
    {{"Loading...", "Chargement...", "Cargando...", "Caricamento...", "読み込み中...", "불러오는 중..."}},
    // 137
    {{"captured %s", "capturé %s", "capturado %s", "catturato %s", "キャプチャ %s", "캡처 %s"}},
    // 138
    {{"Capture", "Capture", "Captura", "Cattura", "キャプチャ", "캡처"}},
    // 139
    {{"%s (%s) - not fetched", "%s (%s) - non récupéré", "%s (%s) - sin descargar", "%s (%s) - non scaricato", "%s (%s) - 未取得", "%s (%s) - 가져오지 않음"}},
    // 140
    {{"no files", "aucun fichier", "sin archivos", "nessun file", "ファイルなし", "파일 없음"}},
    // 141
    {{"Fetch again (%s)", "Récupérer à nouveau (%s)", "Descargar de nuevo (%s)", "Scarica di nuovo (%s)", "再取得 (%s)", "다시 가져오기 (%s)"}},
    // 142
    {{"Fetch the capture (%s)", "Récupérer la capture (%s)", "Descargar la captura (%s)", "Scarica la cattura (%s)", "キャプチャを取得 (%s)", "캡처 가져오기 (%s)"}},
    // 143
    {{"Fetching, %zu to go...", "Récupération, encore %zu...", "Descargando, faltan %zu...", "Download, ne mancano %zu...", "取得中、残り %zu...", "가져오는 중, %zu개 남음..."}},
    // 144
    {{"Open folder", "Ouvrir le dossier", "Abrir carpeta", "Apri cartella", "フォルダーを開く", "폴더 열기"}},
    // 145
    {{"State", "État", "Estado", "Stato", "状態", "상태"}},
    // 146
    {{"Delete this report", "Supprimer ce rapport", "Borrar este informe", "Elimina questa segnalazione", "この報告を削除", "이 보고 삭제"}},
    // 147
    {{"reported %s%s", "signalé %s%s", "informado %s%s", "segnalato %s%s", "報告 %s%s", "보고됨 %s%s"}},
    // 148
    {{" by you", " par vous", " por ti", " da te", "（あなた）", " (나)"}},
    // 149
    {{"not given", "non indiqué", "no indicado", "non indicato", "未入力", "입력 안 함"}},
    // 150
    {{"Delete my report", "Supprimer mon rapport", "Borrar mi informe", "Elimina la mia segnalazione", "自分の報告を削除", "내 보고 삭제"}},
    // 151
    {{"Issues", "Problèmes", "Incidencias", "Problemi", "問題", "문제"}},
    // 152
    {{"bug reports", "rapports de bogue", "informes de fallos", "segnalazioni di bug", "不具合報告", "버그 보고"}},
    // 153
    {{"Rescan", "Réanalyser", "Volver a buscar", "Ricerca di nuovo", "再スキャン", "다시 검색"}},
    // 154
    {{"Your captures", "Vos captures", "Tus capturas", "Le tue catture", "あなたのキャプチャ", "내 캡처"}},
    // 155
    {{"none", "aucune", "ninguna", "nessuna", "なし", "없음"}},
    // 156
    {{"Press the capture key in the game when something goes wrong. It shows up here for you to describe and send, or delete.", "Appuyez sur la touche de capture dans le jeu quand quelque chose ne va pas. La capture apparaît ici pour que vous la décriviez et l'envoyiez, ou la supprimiez.", "Pulsa la tecla de captura en el juego cuando algo vaya mal. Aparecerá aquí para que la describas y la envíes, o la borres.", "Premi il tasto di cattura nel gioco quando qualcosa va storto. Comparirà qui perché tu la descriva e la invii, o la elimini.", "何かおかしいときはゲーム内でキャプチャキーを押してください。ここに表示されるので、説明を書いて送るか削除してください。", "문제가 생기면 게임에서 캡처 키를 누르세요. 여기에 나타나면 설명을 써서 보내거나 삭제하세요."}},
    // 157
    {{"  (broken)", "  (abîmée)", "  (dañada)", "  (danneggiata)", "  （破損）", "  (손상됨)"}},
    // 158
    {{"Reported", "Signalés", "Informados", "Segnalati", "報告済み", "보고됨"}},
    // 159
    {{"Every report, newest first. Words search instead.", "Tous les rapports, les plus récents d'abord. Des mots lancent une recherche.", "Todos los informes, los más nuevos primero. Con palabras se busca.", "Tutte le segnalazioni, le più recenti prima. Delle parole avviano una ricerca.", "すべての報告を新しい順に表示。語句を入れると検索します。", "모든 보고를 최신순으로 표시합니다. 단어를 넣으면 검색합니다."}},
    // 160
    {{"Search before you send: yours may be known.", "Cherchez avant d'envoyer : le vôtre est peut-être connu.", "Busca antes de enviar: puede que el tuyo ya se conozca.", "Cerca prima di inviare: il tuo potrebbe essere già noto.", "送る前に検索してください。既に報告されているかもしれません。", "보내기 전에 검색하세요. 이미 알려진 문제일 수 있습니다."}},
    // 161
    {{"All games", "Tous les jeux", "Todos los juegos", "Tutti i giochi", "すべてのゲーム", "모든 게임"}},
    // 162
    {{"words to look for", "mots à chercher", "palabras que buscar", "parole da cercare", "検索する語句", "찾을 단어"}},
    // 163
    {{"Searching...", "Recherche...", "Buscando...", "Ricerca...", "検索中...", "검색하는 중..."}},
    // 164
    {{"nothing reported yet", "rien de signalé pour l'instant", "nada informado todavía", "ancora nessuna segnalazione", "まだ報告はありません", "아직 보고가 없습니다"}},
    // 165
    {{"nothing matches", "aucun résultat", "no hay coincidencias", "nessun risultato", "一致するものはありません", "일치하는 항목 없음"}},
    // 166
    {{"   yours", "   le vôtre", "   tuyo", "   tuo", "   あなたの報告", "   내 보고"}},
    // 167
    {{"Bug reports", "Rapports de bogue", "Informes de fallos", "Segnalazioni di bug", "不具合報告", "버그 보고"}},
    // 168
    {{"When something goes wrong in a game, press its capture key: it saves a screenshot, the log from the last minute and what your machine is, and the capture appears on the left. Pick it, say what happened and how to make it happen again, and send it - or delete it if it was nothing.", "Quand quelque chose ne va pas dans un jeu, appuyez sur sa touche de capture : elle enregistre une capture d'écran, le journal de la dernière minute et la description de votre machine, et la capture apparaît à gauche. Choisissez-la, dites ce qui s'est passé et comment le reproduire, puis envoyez-la - ou supprimez-la si ce n'était rien.", "Cuando algo vaya mal en un juego, pulsa su tecla de captura: guarda una captura de pantalla, el registro del último minuto y qué equipo tienes, y la captura aparece a la izquierda. Elígela, di qué pasó y cómo hacer que vuelva a pasar, y envíala - o bórrala si no era nada.", "Quando qualcosa va storto in un gioco, premi il suo tasto di cattura: salva una schermata, il registro dell'ultimo minuto e com'è il tuo computer, e la cattura compare a sinistra. Sceglila, di' cosa è successo e come farlo succedere di nuovo, e inviala - o eliminala se non era niente.", "ゲームで何かおかしいときは、キャプチャキーを押してください。スクリーンショット、直前 1 分間のログ、お使いのマシンの情報が保存され、キャプチャが左側に表示されます。それを選び、起きたことと再現方法を書いて送ってください。何でもなければ削除してください。", "게임에서 문제가 생기면 캡처 키를 누르세요. 스크린샷, 최근 1분간의 로그, 내 컴퓨터 정보가 저장되고 캡처가 왼쪽에 나타납니다. 캡처를 골라 일어난 일과 재현 방법을 적어 보내세요. 별일 아니었다면 삭제하세요."}},
    // 169
    {{"Everyone can read the words of every report and search them. Only the developer sees the screenshot, the log and your machine.", "Tout le monde peut lire le texte de chaque rapport et y chercher. Seul le développeur voit la capture d'écran, le journal et votre machine.", "Todos pueden leer el texto de cada informe y buscar en él. Solo el desarrollador ve la captura, el registro y tu equipo.", "Tutti possono leggere il testo di ogni segnalazione e cercarvi. Solo lo sviluppatore vede la schermata, il registro e il tuo computer.", "すべての報告の文章は誰でも読め、検索できます。スクリーンショット、ログ、マシンの情報は開発者だけが見られます。", "모든 보고의 글은 누구나 읽고 검색할 수 있습니다. 스크린샷, 로그, 내 컴퓨터 정보는 개발자만 봅니다."}},
    // 170
    {{"Decline ", "Refuser ", "Rechazar a ", "Rifiuta ", "拒否: ", "거절:"}},
    // 171
    {{"Friends", "Amis", "Amigos", "Amici", "フレンド", "친구"}},
    // 172
    {{"Add a friend on the Friends tab; messages go between friends.", "Ajoutez un ami dans l'onglet Amis ; les messages s'échangent entre amis.", "Añade un amigo en la pestaña Amigos; los mensajes son entre amigos.", "Aggiungi un amico nella scheda Amici; i messaggi sono tra amici.", "フレンドタブでフレンドを追加してください。メッセージはフレンド同士で送れます。", "친구 탭에서 친구를 추가하세요. 메시지는 친구끼리 주고받습니다."}},
    // 173
    {{"Pick someone to read your messages with them. A message is up to 256 characters; the last 20 between you are kept.", "Choisissez quelqu'un pour lire vos messages avec lui. Un message fait au plus 256 caractères ; les 20 derniers entre vous sont conservés.", "Elige a alguien para leer vuestros mensajes. Un mensaje tiene como máximo 256 caracteres; se guardan los últimos 20 entre vosotros.", "Scegli qualcuno per leggere i vostri messaggi. Un messaggio ha al massimo 256 caratteri; vengono conservati gli ultimi 20 tra voi.", "相手を選ぶとメッセージを読めます。メッセージは 256 文字までで、直近の 20 件が保存されます。", "상대를 고르면 주고받은 메시지를 읽을 수 있습니다. 메시지는 최대 256자이며 최근 20개가 보관됩니다."}},
    // 174
    {{"not a friend any more; you can read, not write", "n'est plus votre ami ; lecture seule", "ya no es tu amigo; puedes leer, no escribir", "non è più tuo amico; puoi leggere, non scrivere", "フレンドではなくなりました。読むことはできますが書けません", "더 이상 친구가 아닙니다. 읽을 수는 있지만 쓸 수 없습니다"}},
    // 175
    {{"No messages yet. Say hello.", "Pas encore de messages. Dites bonjour.", "Aún no hay mensajes. Saluda.", "Ancora nessun messaggio. Saluta.", "メッセージはまだありません。あいさつしてみましょう。", "아직 메시지가 없습니다. 인사해 보세요."}},
    // 176
    {{"gamertag", "gamertag", "gamertag", "gamertag", "ゲーマータグ", "게이머태그"}},
    // 177
    {{"sending...", "envoi...", "enviando...", "invio...", "送信中...", "보내는 중..."}},
    // 178
    {{"unlocked", "débloqué", "desbloqueado", "sbloccato", "解除済み", "달성"}},
    // 179
    {{"%s has not accepted you as a friend yet.", "%s ne vous a pas encore accepté comme ami.", "%s aún no te ha aceptado como amigo.", "%s non ti ha ancora accettato come amico.", "%s はまだあなたをフレンドとして承認していません。", "%s님이 아직 친구 요청을 수락하지 않았습니다."}},
    // 180
    {{"%s: %u / %u G, %u of %zu", "%s : %u / %u G, %u sur %zu", "%s: %u / %u G, %u de %zu", "%s: %u / %u G, %u su %zu", "%s: %u / %u G、%u / %zu", "%s: %u / %u G, %u / %zu"}},
    // 181
    {{"You: %u / %u G, %u of %zu", "Vous : %u / %u G, %u sur %zu", "Tú: %u / %u G, %u de %zu", "Tu: %u / %u G, %u su %zu", "あなた: %u / %u G、%u / %zu", "나: %u / %u G, %u / %zu"}},
    // 182
    {{"Every achievement", "Tous les succès", "Todos los logros", "Tutti gli obiettivi", "すべての実績", "모든 도전 과제"}},
    // 183
    {{"Only what they have and you don't", "Seulement ce qu'il a et pas vous", "Solo lo que tiene y tú no", "Solo quello che ha lui e tu no", "相手だけが持っているもの", "상대만 가진 것"}},
    // 184
    {{"Only what you have and they don't", "Seulement ce que vous avez et pas lui", "Solo lo que tienes tú y él no", "Solo quello che hai tu e lui no", "自分だけが持っているもの", "나만 가진 것"}},
    // 185
    {{"Nothing they have that you don't.", "Rien qu'il ait et pas vous.", "No tiene nada que tú no tengas.", "Non ha niente che tu non abbia.", "相手だけが持っているものはありません。", "상대만 가진 것이 없습니다."}},
    // 186
    {{"Nothing you have that they don't.", "Rien que vous ayez et pas lui.", "No tienes nada que él no tenga.", "Non hai niente che lui non abbia.", "自分だけが持っているものはありません。", "나만 가진 것이 없습니다."}},
    // 187
    {{"< Friends", "< Amis", "< Amigos", "< Amici", "< フレンド", "< 친구"}},
    // 188
    {{"- member since %s", "- membre depuis %s", "- miembro desde %s", "- membro dal %s", "- %s から参加", "- %s부터 회원"}},
    // 189
    {{"Remove friend", "Retirer l'ami", "Quitar amigo", "Rimuovi amico", "フレンドを削除", "친구 삭제"}},
    // 190
    {{"Accept request", "Accepter la demande", "Aceptar solicitud", "Accetta richiesta", "申請を承認", "요청 수락"}},
    // 191
    {{"friend request sent", "demande d'ami envoyée", "solicitud de amistad enviada", "richiesta di amicizia inviata", "フレンド申請済み", "친구 요청 보냄"}},
    // 192
    {{"%s's achievements are visible to the friends they have accepted.", "Les succès de %s sont visibles par les amis qu'il a acceptés.", "Los logros de %s son visibles para los amigos que ha aceptado.", "Gli obiettivi di %s sono visibili agli amici che ha accettato.", "%s の実績は、承認したフレンドにだけ表示されます。", "%s님의 도전 과제는 수락한 친구에게만 보입니다."}},
    // 193
    {{"This server has no titles imported.", "Ce serveur n'a importé aucun titre.", "Este servidor no ha importado ningún título.", "Questo server non ha importato alcun titolo.", "このサーバーにはタイトルがインポートされていません。", "이 서버에는 가져온 타이틀이 없습니다."}},
    // 194
    {{"- last unlock %s", "- dernier déblocage %s", "- último desbloqueo %s", "- ultimo sblocco %s", "- 最終解除 %s", "- 마지막 달성 %s"}},
    // 195
    {{"Comparing", "Comparaison", "Comparando", "Confronto", "比較中", "비교 중"}},
    // 196
    {{"Compare achievements", "Comparer les succès", "Comparar logros", "Confronta obiettivi", "実績を比較", "도전 과제 비교"}},
    // 197
    {{"Back", "Retour", "Atrás", "Indietro", "戻る", "뒤로"}},
    // 198
    {{"Saved accounts", "Comptes enregistrés", "Cuentas guardadas", "Account salvati", "保存済みアカウント", "저장된 계정"}},
    // 199
    {{"Use", "Utiliser", "Usar", "Usa", "使う", "사용"}},
    // 200
    {{"Forget", "Oublier", "Olvidar", "Dimentica", "削除する", "잊기"}},
    // 201
    {{"Add another account", "Ajouter un autre compte", "Añadir otra cuenta", "Aggiungi un altro account", "別のアカウントを追加", "다른 계정 추가"}},
    // 202
    {{"Or sign in", "Ou connectez-vous", "O inicia sesión", "Oppure accedi", "またはサインイン", "또는 로그인"}},
    // 203
    {{"Create an account", "Créer un compte", "Crear una cuenta", "Crea un account", "アカウントを作成", "계정 만들기"}},
    // 204
    {{"Forgot your password", "Mot de passe oublié", "Has olvidado tu contraseña", "Password dimenticata", "パスワードを忘れた場合", "비밀번호 찾기"}},
    // 205
    {{"A new password was sent to %s.", "Un nouveau mot de passe a été envoyé à %s.", "Se ha enviado una contraseña nueva a %s.", "È stata inviata una nuova password a %s.", "新しいパスワードを %s に送りました。", "새 비밀번호를 %s(으)로 보냈습니다."}},
    // 206
    {{"Sign in with it here (check spam if it is not there). It works for 24 hours; your old password still works until you use the new one. Once in, change it under Account.", "Connectez-vous ici avec lui (regardez dans les indésirables s'il n'est pas arrivé). Il est valable 24 heures ; l'ancien mot de passe fonctionne jusqu'à ce que vous utilisiez le nouveau. Une fois connecté, changez-le dans Compte.", "Inicia sesión aquí con ella (mira en spam si no está). Sirve durante 24 horas; tu contraseña anterior sigue funcionando hasta que uses la nueva. Una vez dentro, cámbiala en Cuenta.", "Accedi qui con essa (controlla lo spam se non c'è). Vale 24 ore; la vecchia password funziona finché non usi la nuova. Una volta dentro, cambiala in Account.", "ここでそのパスワードでサインインしてください（届かない場合は迷惑メールを確認）。有効期限は 24 時間で、新しいパスワードを使うまでは古いパスワードも使えます。サインイン後、アカウントで変更してください。", "여기에서 그 비밀번호로 로그인하세요(없으면 스팸함을 확인하세요). 24시간 동안 유효하며 새 비밀번호를 쓰기 전까지는 이전 비밀번호도 쓸 수 있습니다. 로그인한 뒤 계정에서 바꾸세요."}},
    // 207
    {{"Gamertag", "Gamertag", "Gamertag", "Gamertag", "ゲーマータグ", "게이머태그"}},
    // 208
    {{"Sign in", "Se connecter", "Iniciar sesión", "Accedi", "サインイン", "로그인"}},
    // 209
    {{"Forgot your password?", "Mot de passe oublié ?", "¿Has olvidado tu contraseña?", "Password dimenticata?", "パスワードを忘れましたか?", "비밀번호를 잊으셨나요?"}},
    // 210
    {{"Email", "E-mail", "Correo", "Email", "メール", "이메일"}},
    // 211
    {{"optional", "facultatif", "opcional", "facoltativo", "任意", "선택 사항"}},
    // 212
    {{"Only used to get back in if you forget your password. Nothing else is ever sent to it: no news, no updates, nothing. It is never shown to other players.", "Sert uniquement à récupérer l'accès si vous oubliez votre mot de passe. Rien d'autre n'y est jamais envoyé : ni actualités, ni mises à jour, rien. Elle n'est jamais montrée aux autres joueurs.", "Solo sirve para recuperar el acceso si olvidas tu contraseña. Nunca se envía nada más: ni noticias, ni novedades, nada. Nunca se muestra a otros jugadores.", "Serve solo per rientrare se dimentichi la password. Non vi viene mai inviato altro: niente notizie, niente aggiornamenti, niente. Non è mai mostrata agli altri giocatori.", "パスワードを忘れたときにアクセスを取り戻すためだけに使います。それ以外は何も送られません（ニュースも更新情報も一切なし）。他のプレイヤーに表示されることもありません。", "비밀번호를 잊었을 때 다시 로그인하는 데만 씁니다. 다른 것은 보내지 않습니다(소식도 업데이트도 없음). 다른 플레이어에게 표시되지 않습니다."}},
    // 213
    {{"Without one, a forgotten password means the account is lost.", "Sans elle, un mot de passe oublié signifie un compte perdu.", "Sin él, olvidar la contraseña significa perder la cuenta.", "Senza, una password dimenticata significa un account perso.", "メールがないと、パスワードを忘れたときにアカウントを失います。", "이메일이 없으면 비밀번호를 잊었을 때 계정을 잃습니다."}},
    // 214
    {{"Create account", "Créer le compte", "Crear cuenta", "Crea account", "アカウントを作成", "계정 만들기"}},
    // 215
    {{"Already have an account? Sign in", "Vous avez déjà un compte ? Connectez-vous", "¿Ya tienes cuenta? Inicia sesión", "Hai già un account? Accedi", "アカウントをお持ちですか? サインイン", "이미 계정이 있나요? 로그인"}},
    // 216
    {{"A new password goes to the email you gave when you created the account. Your current password keeps working until you sign in with the new one; change it afterwards under Account. An account created without an email cannot be recovered.", "Un nouveau mot de passe est envoyé à l'adresse donnée lors de la création du compte. Le mot de passe actuel fonctionne jusqu'à ce que vous vous connectiez avec le nouveau ; changez-le ensuite dans Compte. Un compte créé sans e-mail ne peut pas être récupéré.", "Se envía una contraseña nueva al correo que diste al crear la cuenta. Tu contraseña actual sigue funcionando hasta que inicies sesión con la nueva; cámbiala después en Cuenta. Una cuenta creada sin correo no se puede recuperar.", "Una nuova password viene inviata all'email indicata alla creazione dell'account. La password attuale funziona finché non accedi con la nuova; cambiala poi in Account. Un account creato senza email non può essere recuperato.", "新しいパスワードは、アカウント作成時に登録したメールに届きます。新しいパスワードでサインインするまでは今のパスワードも使えます。その後アカウントで変更してください。メールなしで作ったアカウントは復旧できません。", "새 비밀번호는 계정을 만들 때 입력한 이메일로 갑니다. 새 비밀번호로 로그인하기 전까지는 현재 비밀번호도 쓸 수 있으니, 그 뒤 계정에서 바꾸세요. 이메일 없이 만든 계정은 복구할 수 없습니다."}},
    // 217
    {{"Email me a new password", "M'envoyer un nouveau mot de passe", "Enviarme una contraseña nueva", "Inviami una nuova password", "新しいパスワードをメールで受け取る", "새 비밀번호를 이메일로 받기"}},
    // 218
    {{"Back to sign in", "Retour à la connexion", "Volver a iniciar sesión", "Torna all'accesso", "サインインに戻る", "로그인으로 돌아가기"}},
    // 219
    {{"Advanced: server", "Avancé : serveur", "Avanzado: servidor", "Avanzate: server", "詳細: サーバー", "고급: 서버"}},
    // 220
    {{"Use this server", "Utiliser ce serveur", "Usar este servidor", "Usa questo server", "このサーバーを使う", "이 서버 사용"}},
    // 221
    {{"Back to the default", "Revenir au serveur par défaut", "Volver al predeterminado", "Torna al predefinito", "既定に戻す", "기본값으로 돌아가기"}},
    // 222
    {{"allow_insecure is on in launcher.json: plain http, no certificate check", "allow_insecure est activé dans launcher.json : http simple, aucune vérification de certificat", "allow_insecure está activado en launcher.json: http sin cifrar, sin comprobar certificados", "allow_insecure è attivo in launcher.json: http semplice, nessun controllo del certificato", "launcher.json で allow_insecure がオン: 暗号化なしの http、証明書の確認なし", "launcher.json에서 allow_insecure가 켜져 있습니다: 일반 http, 인증서 확인 없음"}},
    // 223
    {{"Signing in...", "Connexion...", "Iniciando sesión...", "Accesso in corso...", "サインイン中...", "로그인하는 중..."}},
    // 224
    {{"Creating the account...", "Création du compte...", "Creando la cuenta...", "Creazione dell'account...", "アカウントを作成中...", "계정을 만드는 중..."}},
    // 225
    {{"Sending the mail...", "Envoi du mail...", "Enviando el correo...", "Invio della mail...", "メールを送信中...", "메일을 보내는 중..."}},
    // 226
    {{"A gamertag starts with a letter and is at most 15 letters, digits and single spaces.", "Un gamertag commence par une lettre et compte au plus 15 lettres, chiffres et espaces simples.", "Un gamertag empieza por una letra y tiene como máximo 15 letras, cifras y espacios sueltos.", "Un gamertag inizia con una lettera e ha al massimo 15 lettere, cifre e spazi singoli.", "ゲーマータグは英字で始まり、英数字と単独のスペースで 15 文字までです。", "게이머태그는 문자로 시작하며 문자, 숫자, 한 칸 공백으로 최대 15자입니다."}},
    // 227
    {{"That does not look like an email address. Leave it empty if you would rather not give one.", "Cela ne ressemble pas à une adresse e-mail. Laissez vide si vous préférez ne pas en donner.", "Eso no parece una dirección de correo. Déjalo vacío si prefieres no dar ninguna.", "Non sembra un indirizzo email. Lascialo vuoto se preferisci non darne uno.", "メールアドレスの形式ではありません。登録しない場合は空欄にしてください。", "이메일 주소 형식이 아닙니다. 입력하지 않으려면 비워 두세요."}},
    // 228
    {{"That gamertag (or email) already has an account.", "Ce gamertag (ou cet e-mail) a déjà un compte.", "Ese gamertag (o correo) ya tiene una cuenta.", "Questo gamertag (o email) ha già un account.", "そのゲーマータグ（またはメール）には既にアカウントがあります。", "그 게이머태그(또는 이메일)는 이미 계정이 있습니다."}},
    // 229
    {{"No account has that gamertag.", "Aucun compte n'a ce gamertag.", "Ninguna cuenta tiene ese gamertag.", "Nessun account ha questo gamertag.", "そのゲーマータグのアカウントはありません。", "그 게이머태그를 가진 계정이 없습니다."}},
    // 230
    {{"This account was created without an email, so there is nowhere to send a new password. It cannot be recovered.", "Ce compte a été créé sans e-mail : il n'y a nulle part où envoyer un nouveau mot de passe. Il ne peut pas être récupéré.", "Esta cuenta se creó sin correo, así que no hay adónde enviar una contraseña nueva. No se puede recuperar.", "Questo account è stato creato senza email, quindi non c'è dove inviare una nuova password. Non può essere recuperato.", "このアカウントはメールなしで作られたため、新しいパスワードの送り先がありません。復旧できません。", "이 계정은 이메일 없이 만들어져 새 비밀번호를 보낼 곳이 없습니다. 복구할 수 없습니다."}},
    // 231
    {{"This server cannot send email, so it cannot recover accounts.", "Ce serveur ne peut pas envoyer d'e-mail, il ne peut donc pas récupérer de comptes.", "Este servidor no puede enviar correo, así que no puede recuperar cuentas.", "Questo server non può inviare email, quindi non può recuperare account.", "このサーバーはメールを送れないため、アカウントを復旧できません。", "이 서버는 이메일을 보낼 수 없어 계정을 복구할 수 없습니다."}},
    // 232
    {{"The server could not send the mail just now. Try again in a minute.", "Le serveur n'a pas pu envoyer le mail. Réessayez dans une minute.", "El servidor no ha podido enviar el correo ahora. Inténtalo dentro de un minuto.", "Il server non è riuscito a inviare la mail. Riprova tra un minuto.", "サーバーが今メールを送れませんでした。1 分後にもう一度お試しください。", "서버가 지금 메일을 보내지 못했습니다. 1분 뒤에 다시 시도하세요."}},
    // 233
    {{"A new password was mailed a moment ago. Check the inbox (and spam); another can be sent in 15 minutes.", "Un nouveau mot de passe vient d'être envoyé. Regardez la boîte de réception (et les indésirables) ; un autre pourra être envoyé dans 15 minutes.", "Se acaba de enviar una contraseña nueva. Revisa la bandeja de entrada (y el spam); se puede enviar otra en 15 minutos.", "Una nuova password è stata appena inviata. Controlla la posta in arrivo (e lo spam); un'altra potrà essere inviata tra 15 minuti.", "少し前に新しいパスワードを送りました。受信トレイ（と迷惑メール）を確認してください。次に送れるのは 15 分後です。", "방금 새 비밀번호를 보냈습니다. 받은편지함(과 스팸함)을 확인하세요. 15분 뒤에 다시 보낼 수 있습니다."}},
    // 234
    {{"Too many tries from this address. Wait a while.", "Trop d'essais depuis cette adresse. Patientez un moment.", "Demasiados intentos desde esta dirección. Espera un rato.", "Troppi tentativi da questo indirizzo. Attendi un po'.", "このアドレスからの試行が多すぎます。しばらく待ってください。", "이 주소에서 시도가 너무 많습니다. 잠시 기다리세요."}},
    // 235
    {{"No server is configured: open Advanced and press Back to the default.", "Aucun serveur n'est configuré : ouvrez Avancé et appuyez sur Revenir au serveur par défaut.", "No hay servidor configurado: abre Avanzado y pulsa Volver al predeterminado.", "Nessun server configurato: apri Avanzate e premi Torna al predefinito.", "サーバーが設定されていません。「詳細」を開いて「既定に戻す」を押してください。", "서버가 설정되지 않았습니다. 고급을 열고 기본값으로 돌아가기를 누르세요."}},
    // 236
    {{"Open", "Ouvrir", "Abrir", "Apri", "開く", "열기"}},
    // 237
    {{"Support the online service", "Soutenir le service en ligne", "Apoya el servicio en línea", "Sostieni il servizio online", "オンラインサービスを支援", "온라인 서비스 후원"}},
    // 238
    {{"This program and its server are made and run in spare time. If they are useful to you, you can help keep them going.", "Ce programme et son serveur sont faits et tenus sur du temps libre. S'ils vous sont utiles, vous pouvez aider à les faire vivre.", "Este programa y su servidor se hacen y mantienen en el tiempo libre. Si te resultan útiles, puedes ayudar a que sigan.", "Questo programma e il suo server sono fatti e gestiti nel tempo libero. Se ti sono utili, puoi aiutare a mantenerli.", "このプログラムとサーバーは空き時間に作られ運営されています。役に立っていれば、続けるための支援をお願いします。", "이 프로그램과 서버는 여가 시간에 만들고 운영합니다. 도움이 된다면 계속 운영되도록 도와주세요."}},
    // 239
    {{"Fund the project", "Financer le projet", "Financiar el proyecto", "Finanzia il progetto", "プロジェクトに寄付", "프로젝트 후원하기"}},
    // 240
    {{"Funding pays for the server and keeps it online.", "Le financement paie le serveur et le garde en ligne.", "La financiación paga el servidor y lo mantiene en línea.", "I fondi pagano il server e lo tengono online.", "寄付はサーバーの費用になり、運営を支えます。", "후원금은 서버 비용이 되어 서버를 유지합니다."}},
    // 241
    {{"Contribute", "Contribuer", "Contribuir", "Contribuisci", "貢献する", "기여하기"}},
    // 242
    {{"Translations, bug reports and code are all welcome.", "Traductions, rapports de bogue et code sont les bienvenus.", "Traducciones, informes de fallos y código son bienvenidos.", "Traduzioni, segnalazioni di bug e codice sono benvenuti.", "翻訳、不具合報告、コードのどれも歓迎します。", "번역, 버그 보고, 코드 모두 환영합니다."}},
    // 243
    {{"the Quillnet client could not start", "le client Quillnet n'a pas pu démarrer", "el cliente de Quillnet no pudo iniciarse", "il client Quillnet non è partito", "Quillnet クライアントを起動できませんでした", "Quillnet 클라이언트를 시작할 수 없습니다"}},
    // 244
    {{"Could not save launcher.json: ", "Impossible d'enregistrer launcher.json : ", "No se pudo guardar launcher.json: ", "Impossibile salvare launcher.json: ", "launcher.json を保存できませんでした: ", "launcher.json을 저장할 수 없습니다: "}},
    // 245
    {{"that account needs its password again", "ce compte demande à nouveau son mot de passe", "esa cuenta necesita de nuevo su contraseña", "quell'account richiede di nuovo la password", "そのアカウントはパスワードの再入力が必要です", "그 계정은 비밀번호를 다시 입력해야 합니다"}},
    // 246
    {{"quit the running game first: it holds the current account's session", "quittez d'abord le jeu en cours : il tient la session du compte actuel", "cierra primero el juego en curso: tiene la sesión de la cuenta actual", "esci prima dal gioco in esecuzione: tiene la sessione dell'account attuale", "まず実行中のゲームを終了してください。現在のアカウントのセッションを使っています", "먼저 실행 중인 게임을 종료하세요. 현재 계정의 세션을 쓰고 있습니다"}},
    // 247
    {{"could not write session.json", "impossible d'écrire session.json", "no se pudo escribir session.json", "impossibile scrivere session.json", "session.json を書き込めませんでした", "session.json을 쓸 수 없습니다"}},
    // 248
    {{"title ", "titre ", "título ", "titolo ", "タイトル ", "타이틀 "}},
    // 249
    {{"Add friend", "Ajouter un ami", "Añadir amigo", "Aggiungi amico", "フレンドを追加", "친구 추가"}},
    // 250
    {{"it is over 256 characters", "il dépasse 256 caractères", "tiene más de 256 caracteres", "supera i 256 caratteri", "256 文字を超えています", "256자를 넘습니다"}},
    // 251
    {{"you are not friends", "vous n'êtes pas amis", "no sois amigos", "non siete amici", "フレンドではありません", "친구가 아닙니다"}},
    // 252
    {{"Add ", "Ajouter ", "Añadir a ", "Aggiungi ", "追加: ", "추가: "}},
    // 253
    {{"Recovery email saved", "E-mail de récupération enregistré", "Correo de recuperación guardado", "Email di recupero salvata", "復旧用メールを保存しました", "복구 이메일을 저장했습니다"}},
    // 254
    {{"Country saved", "Pays enregistré", "País guardado", "Paese salvato", "国を保存しました", "국가를 저장했습니다"}},
    // 255
    {{"Password changed; every other device is signed out", "Mot de passe changé ; tous les autres appareils sont déconnectés", "Contraseña cambiada; los demás dispositivos han cerrado sesión", "Password cambiata; tutti gli altri dispositivi sono disconnessi", "パスワードを変更しました。他のすべての端末はサインアウトしました", "비밀번호를 바꿨습니다. 다른 모든 기기는 로그아웃되었습니다"}},
    // 256
    {{"Bug report sent: ", "Rapport de bogue envoyé : ", "Informe de fallo enviado: ", "Segnalazione inviata: ", "不具合報告を送信しました: ", "버그 보고를 보냈습니다: "}},
    // 257
    {{"at most 10 reports a day", "au plus 10 rapports par jour", "como máximo 10 informes al día", "al massimo 10 segnalazioni al giorno", "1 日 10 件までです", "하루 최대 10건입니다"}},
    // 258
    {{"could not read ", "impossible de lire ", "no se pudo leer ", "impossibile leggere ", "読み込めませんでした: ", "읽을 수 없습니다: "}},
    // 259
    {{" is too big (4 MiB a file, 8 MiB a report)", " est trop gros (4 Mio par fichier, 8 Mio par rapport)", " es demasiado grande (4 MiB por archivo, 8 MiB por informe)", " è troppo grande (4 MiB per file, 8 MiB per segnalazione)", " は大きすぎます（1 ファイル 4 MiB、1 報告 8 MiB まで）", " 파일이 너무 큽니다 (파일당 4 MiB, 보고당 8 MiB)"}},
    // 260
    {{" is neither an image nor text", " n'est ni une image ni du texte", " no es ni una imagen ni texto", " non è né un'immagine né testo", " は画像でもテキストでもありません", " 파일은 이미지도 텍스트도 아닙니다"}},
    // 261
    {{"Not sent: ", "Non envoyé : ", "No enviado: ", "Non inviato: ", "送信されませんでした: ", "보내지 않음: "}},
    // 262
    {{"Report deleted", "Rapport supprimé", "Informe borrado", "Segnalazione eliminata", "報告を削除しました", "보고를 삭제했습니다"}},
    // 263
    {{"Could not delete the report: ", "Impossible de supprimer le rapport : ", "No se pudo borrar el informe: ", "Impossibile eliminare la segnalazione: ", "報告を削除できませんでした: ", "보고를 삭제할 수 없습니다: "}},
    // 264
    {{"This account is no longer a developer", "Ce compte n'est plus développeur", "Esta cuenta ya no es de desarrollador", "Questo account non è più uno sviluppatore", "このアカウントはもう開発者ではありません", "이 계정은 더 이상 개발자가 아닙니다"}},
    // 265
    {{"Could not change the state: ", "Impossible de changer l'état : ", "No se pudo cambiar el estado: ", "Impossibile cambiare lo stato: ", "状態を変更できませんでした: ", "상태를 바꿀 수 없습니다: "}},
    // 266
    {{"Could not fetch ", "Impossible de récupérer ", "No se pudo descargar ", "Impossibile scaricare ", "取得できませんでした: ", "가져올 수 없습니다: "}},
    // 267
    {{"your email", "votre e-mail", "tu correo", "la tua email", "あなたのメール", "내 이메일"}},
    // 268
    {{"This capture cannot be sent: ", "Cette capture ne peut pas être envoyée : ", "Esta captura no se puede enviar: ", "Questa cattura non può essere inviata: ", "このキャプチャは送信できません: ", "이 캡처는 보낼 수 없습니다: "}},
    // 269
    {{"Give it a title.", "Donnez-lui un titre.", "Ponle un título.", "Dagli un titolo.", "タイトルを付けてください。", "제목을 입력하세요."}},
    // 270
    {{"Say what happened.", "Dites ce qui s'est passé.", "Di qué pasó.", "Di' cosa è successo.", "起きたことを書いてください。", "일어난 일을 적어 주세요."}},
    // 271
    {{"Accept invite", "Accepter l'invitation", "Aceptar invitación", "Accetta invito", "招待を承認", "초대 수락"}},
    // 272
    {{"Accepted. ", "Acceptée. ", "Aceptada. ", "Accettato. ", "承認しました。", "수락했습니다. "}},
    // 273
    {{" has been told; it joins from there.", " a été prévenu ; il rejoint de lui-même.", " ha sido avisado; se une desde ahí.", " è stato avvisato; entra da lì.", " に伝えました。そこから参加します。", "에 알렸습니다. 거기서 참가합니다."}},
    // 274
    {{"Accepted, but a different title is running. Quit it and press Play on ", "Acceptée, mais un autre titre est lancé. Quittez-le et appuyez sur Jouer pour ", "Aceptada, pero se está ejecutando otro título. Ciérralo y pulsa Jugar en ", "Accettato, ma è in esecuzione un altro titolo. Chiudilo e premi Gioca su ", "承認しましたが、別のタイトルが実行中です。終了してからプレイを押してください: ", "수락했지만 다른 타이틀이 실행 중입니다. 종료한 뒤 플레이를 누르세요: "}},
    // 275
    {{" to join.", " pour rejoindre.", " para unirte.", " per entrare.", " で参加します。", "에서 참가합니다."}},
    // 276
    {{"Accepted ", "Acceptée : ", "Aceptada ", "Accettato ", "承認: ", "수락: "}},
    // 277
    {{"'s invitation. Add ", " (invitation). Ajoutez ", " (invitación). Añade ", " (invito). Aggiungi ", " の招待。追加: ", "님의 초대. 추가: "}},
    // 278
    {{" on the Home tab to launch it.", " dans l'onglet Accueil pour le lancer.", " en la pestaña Inicio para iniciarlo.", " nella scheda Home per avviarlo.", " をホームタブで追加すると起動できます。", "을(를) 홈 탭에서 추가하면 실행할 수 있습니다."}},
    // 279
    {{"Launching ", "Lancement de ", "Iniciando ", "Avvio di ", "起動中: ", "실행 중: "}},
    // 280
    {{" to join ", " pour rejoindre ", " para unirte a ", " per entrare con ", " 参加先: ", " 참가 대상: "}},
    // 281
    {{"Could not launch ", "Impossible de lancer ", "No se pudo iniciar ", "Impossibile avviare ", "起動できませんでした: ", "실행할 수 없습니다: "}},
    // 282
    {{"Decline invite", "Refuser l'invitation", "Rechazar invitación", "Rifiuta invito", "招待を拒否", "초대 거절"}},
    // 283
    {{"no such title", "titre inconnu", "no existe ese título", "titolo inesistente", "そのタイトルはありません", "그런 타이틀이 없습니다"}},
    // 284
    {{" is already running", " est déjà lancé", " ya se está ejecutando", " è già in esecuzione", " は既に実行中です", "이(가) 이미 실행 중입니다"}},
    // 285
    {{"no executable configured", "aucun exécutable configuré", "no hay ejecutable configurado", "nessun eseguibile configurato", "実行ファイルが設定されていません", "실행 파일이 설정되지 않았습니다"}},
    // 286
    {{"The game", "Le jeu", "El juego", "Il gioco", "ゲーム", "게임"}},
    // 287
    {{" stopped on signal ", " s'est arrêté sur le signal ", " se detuvo por la señal ", " si è fermato per il segnale ", " がシグナルで停止しました: ", "이(가) 시그널로 멈췄습니다: "}},
    // 288
    {{" exited with code ", " s'est terminé avec le code ", " terminó con el código ", " è uscito con codice ", " が終了しました。コード: ", "이(가) 종료되었습니다. 코드: "}},
    // 289
    {{" exited", " s'est terminé", " terminó", " è uscito", " が終了しました", "이(가) 종료되었습니다"}},
    // 290
    {{" is running; quit it before updating", " est lancé ; quittez-le avant la mise à jour", " se está ejecutando; ciérralo antes de actualizar", " è in esecuzione; chiudilo prima di aggiornare", " が実行中です。更新する前に終了してください", "이(가) 실행 중입니다. 업데이트 전에 종료하세요"}},
    // 291
    {{"a game is running; quit it first, the launcher restarts to update", "un jeu est lancé ; quittez-le d'abord, le lanceur redémarre pour la mise à jour", "hay un juego en ejecución; ciérralo primero, el lanzador se reinicia para actualizar", "un gioco è in esecuzione; chiudilo prima, il launcher si riavvia per aggiornare", "ゲームが実行中です。先に終了してください。ランチャーは更新のため再起動します", "게임이 실행 중입니다. 먼저 종료하세요. 런처는 업데이트를 위해 다시 시작됩니다"}},
    // 292
    {{"no package yet", "pas encore de paquet", "aún no hay paquete", "ancora nessun pacchetto", "パッケージはまだありません", "아직 패키지가 없습니다"}},
    // 293
    {{"Launcher update failed: ", "Échec de la mise à jour du lanceur : ", "Falló la actualización del lanzador: ", "Aggiornamento del launcher non riuscito: ", "ランチャーの更新に失敗しました: ", "런처 업데이트 실패: "}},
    // 294
    {{"Quillnet Launcher ", "Quillnet Launcher ", "Quillnet Launcher ", "Quillnet Launcher ", "Quillnet Launcher ", "Quillnet Launcher "}},
    // 295
    {{" is available - update from Home", " est disponible - mettez à jour depuis Accueil", " está disponible - actualiza desde Inicio", " è disponibile - aggiorna da Home", " が利用可能です - ホームから更新", " 사용 가능 - 홈에서 업데이트"}},
    // 296
    {{" installed", " installé", " instalado", " installato", " をインストールしました", " 설치됨"}},
    // 297
    {{"Signed in as ", "Connecté en tant que ", "Sesión iniciada como ", "Accesso eseguito come ", "サインイン中: ", "로그인: "}},
    // 298
    {{"Signed out: ", "Déconnecté : ", "Sesión cerrada: ", "Disconnesso: ", "サインアウト: ", "로그아웃: "}},
    // 299
    {{"Connected to ", "Connecté à ", "Conectado a ", "Connesso a ", "接続先: ", "연결됨: "}},
    // 300
    {{"Connection lost; retrying", "Connexion perdue ; nouvelle tentative", "Conexión perdida; reintentando", "Connessione persa; nuovo tentativo", "接続が切れました。再試行中", "연결이 끊겼습니다. 다시 시도하는 중"}},
    // 301
    {{"Messages", "Messages", "Mensajes", "Messaggi", "メッセージ", "메시지"}},
    // 302
    {{" accepted your friend request", " a accepté votre demande d'ami", " ha aceptado tu solicitud de amistad", " ha accettato la tua richiesta di amicizia", " がフレンド申請を承認しました", "님이 친구 요청을 수락했습니다"}},
    // 303
    {{" invited you to ", " vous a invité à ", " te ha invitado a ", " ti ha invitato a ", " から招待: ", "님이 초대했습니다: "}},
    // 304
    {{"Invites", "Invitations", "Invitaciones", "Inviti", "招待", "초대"}},
    // 305
    {{"Shift+Tab / View+Menu closes  -  LB RB tabs, B back", "Maj+Tab / Affichage+Menu ferme  -  LB RB onglets, B retour", "Mayús+Tab / Vista+Menú cierra  -  LB RB pestañas, B atrás", "Maiusc+Tab / Visualizza+Menu chiude  -  LB RB schede, B indietro", "Shift+Tab / ビュー+メニューで閉じる  -  LB RB タブ、B 戻る", "Shift+Tab / 보기+메뉴로 닫기  -  LB RB 탭, B 뒤로"}},
    // 306
    {{"Notifications", "Notifications", "Notificaciones", "Notifiche", "通知", "알림"}},
    // 307
    {{"Reply", "Répondre", "Responder", "Rispondi", "返信", "답장"}},
    // 308
    {{"reading your session...", "lecture de votre session...", "leyendo tu sesión...", "lettura della sessione...", "セッションを確認中...", "세션을 확인하는 중..."}},
    // 309
    {{"Home", "Accueil", "Inicio", "Home", "ホーム", "홈"}},
    // 310
    {{"in a session: friends can be invited", "dans une session : vous pouvez inviter des amis", "en una sesión: puedes invitar a amigos", "in una sessione: puoi invitare gli amici", "セッション中: フレンドを招待できます", "세션 중: 친구를 초대할 수 있습니다"}},
    // 311
    {{"Support", "Soutenir", "Apoyar", "Sostieni", "支援", "후원"}},
    // 312
    {{"not in a joinable session yet", "pas encore dans une session rejoignable", "aún no estás en una sesión a la que unirse", "non sei ancora in una sessione aperta", "参加可能なセッションにまだいません", "아직 참가 가능한 세션에 있지 않습니다"}},
    // 313
    {{"Friend request sent to ", "Demande d'ami envoyée à ", "Solicitud de amistad enviada a ", "Richiesta di amicizia inviata a ", "フレンド申請を送信しました: ", "친구 요청을 보냈습니다: "}},
    // 314
    {{"Source code", "Code source", "Código fuente", "Codice sorgente", "ソースコード", "소스 코드"}},
    // 315
    {{"This program is open source: anyone can read and build it.", "Ce programme est libre : chacun peut le lire et le compiler.", "Este programa es de código abierto: cualquiera puede leerlo y compilarlo.", "Questo programma è open source: chiunque può leggerlo e compilarlo.", "このプログラムはオープンソースです。誰でも読んでビルドできます。", "이 프로그램은 오픈 소스입니다. 누구나 읽고 빌드할 수 있습니다."}},
    // 316
    {{"Open the source page", "Ouvrir la page du code source", "Abrir la página del código", "Apri la pagina del codice", "ソースのページを開く", "소스 페이지 열기"}},
    // 317
    {{"Language", "Langue", "Idioma", "Lingua", "言語", "언어"}},
    // 318
    {{"System language", "Langue du système", "Idioma del sistema", "Lingua di sistema", "システムの言語", "시스템 언어"}},
    // 319
    {{"Launcher", "Lanceur", "Lanzador", "Launcher", "ランチャー", "런처"}},
    // 320
    {{"%u of %u", "%u sur %u", "%u de %u", "%u su %u", "%u / %u", "%u / %u"}},
    // 321
    {{"No friends yet. Type a gamertag above to add one.", "Pas encore d'amis. Saisissez un gamertag ci-dessus pour en ajouter un.", "Aún no tienes amigos. Escribe un gamertag arriba para añadir uno.", "Ancora nessun amico. Scrivi un gamertag qui sopra per aggiungerne uno.", "フレンドはまだいません。上にゲーマータグを入力して追加してください。", "아직 친구가 없습니다. 위에 게이머태그를 입력해 추가하세요."}},
    // 322
    {{"Invites (", "Invitations (", "Invitaciones (", "Inviti (", "招待 (", "초대 ("}},
    // 323
    {{"Nothing waiting.", "Rien en attente.", "Nada pendiente.", "Niente in attesa.", "保留中のものはありません。", "대기 중인 항목이 없습니다."}},
    // 324
    {{"invited you to their game", "vous a invité dans sa partie", "te ha invitado a su partida", "ti ha invitato alla sua partita", "があなたをゲームに招待しました", "님이 게임에 초대했습니다"}},
    // 325
    {{"Messages (", "Messages (", "Mensajes (", "Messaggi (", "メッセージ (", "메시지 ("}},
    // 326
    {{"Off: nothing pops up over the game. Invitations and messages still\nwait here, with a count on their tab.", "Désactivé : rien ne s'affiche par-dessus le jeu. Invitations et messages\nattendent ici, avec un compteur sur leur onglet.", "Desactivado: no aparece nada sobre el juego. Invitaciones y mensajes\nesperan aquí, con un contador en su pestaña.", "Disattivato: non compare nulla sopra il gioco. Inviti e messaggi\nrestano qui, con un contatore sulla loro scheda.", "オフ: ゲーム画面には何も表示されません。招待とメッセージは\nここで待機し、タブに件数が表示されます。", "끔: 게임 위에 아무것도 표시되지 않습니다. 초대와 메시지는\n여기에서 기다리며 탭에 개수가 표시됩니다."}},
    // 327
    {{"No friends yet.", "Pas encore d'amis.", "Aún no tienes amigos.", "Ancora nessun amico.", "フレンドはまだいません。", "아직 친구가 없습니다."}},
    // 328
    {{"You: ", "Vous : ", "Tú: ", "Tu: ", "あなた: ", "나: "}},
    // 329
    {{"Send", "Envoyer", "Enviar", "Invia", "送信", "보내기"}},
    // 330
    {{"Pick someone. A message is up to 256 characters;", "Choisissez quelqu'un. Un message fait au plus 256 caractères ;", "Elige a alguien. Un mensaje tiene como máximo 256 caracteres;", "Scegli qualcuno. Un messaggio ha al massimo 256 caratteri;", "相手を選んでください。メッセージは 256 文字までで、", "상대를 고르세요. 메시지는 최대 256자이며,"}},
    // 331
    {{"the last 20 between you are kept.", "les 20 derniers entre vous sont conservés.", "se guardan los últimos 20 entre vosotros.", "vengono conservati gli ultimi 20 tra voi.", "直近の 20 件が保存されます。", "두 사람 사이의 최근 20개가 보관됩니다."}},
    // 332
    {{"No messages yet.", "Pas encore de messages.", "Aún no hay mensajes.", "Ancora nessun messaggio.", "メッセージはまだありません。", "아직 메시지가 없습니다."}},
    // 333
    {{"You", "Vous", "Tú", "Tu", "あなた", "나"}},
    // 334
    {{"write a message, Enter sends", "écrivez un message, Entrée l'envoie", "escribe un mensaje, Intro lo envía", "scrivi un messaggio, Invio lo manda", "メッセージを入力、Enter で送信", "메시지를 입력하세요. Enter로 보냅니다"}},
    // 335
    {{"  -  not a friend any more; you can read, not write", "  -  n'est plus votre ami ; lecture seule", "  -  ya no es tu amigo; puedes leer, no escribir", "  -  non è più tuo amico; puoi leggere, non scrivere", "  -  フレンドではなくなりました。読むことはできますが書けません", "  -  더 이상 친구가 아닙니다. 읽을 수는 있지만 쓸 수 없습니다"}},
    // 336
    {{" failed: ", " a échoué : ", " ha fallado: ", " non riuscito: ", " に失敗: ", " 실패: "}},
    // 337
    {{"Message not sent: ", "Message non envoyé : ", "Mensaje no enviado: ", "Messaggio non inviato: ", "メッセージを送信できませんでした: ", "메시지를 보내지 못했습니다: "}},
    // 338
    {{" wants to be your friend", " veut devenir votre ami", " quiere ser tu amigo", " vuole essere tuo amico", " からフレンド申請が届きました", "님이 친구 요청을 보냈습니다"}},
    // 339
    {{" accepted", " a accepté", " ha aceptado", " ha accettato", " が承諾しました", "님이 수락했습니다"}},
    // 340
    {{" declined", " a refusé", " ha rechazado", " ha rifiutato", " が辞退しました", "님이 거절했습니다"}},
    // 341
    {{" your invitation", " votre invitation", " tu invitación", " il tuo invito", "（あなたの招待）", " (내 초대)"}},
    // 342
    {{"Achievement unlocked: ", "Succès débloqué : ", "Logro desbloqueado: ", "Obiettivo sbloccato: ", "実績解除: ", "도전 과제 달성: "}},
    // 343
    {{" invited you to play - Shift+Tab to answer", " vous invite à jouer - Maj+Tab pour répondre", " te invita a jugar - Mayús+Tab para responder", " ti invita a giocare - Maiusc+Tab per rispondere", " からゲームの招待 - Shift+Tab で応答", "님이 게임에 초대했습니다 - Shift+Tab으로 응답"}},
    // 344
    {{"Joining ", "Rejoint la partie de ", "Uniéndose a la partida de ", "Entrando nella partita di ", "参加中: ", "참가 중: "}},
    // 345
    {{"'s game", " ", " ", " ", " のゲーム", "님의 게임"}},
    // 346
    {{"  -  Shift+Tab to reply", "  -  Maj+Tab pour répondre", "  -  Mayús+Tab para responder", "  -  Maiusc+Tab per rispondere", "  -  Shift+Tab で返信", "  -  Shift+Tab으로 답장"}},
    // 347
    {{"Signed out of Quillnet", "Déconnecté de Quillnet", "Sesión de Quillnet cerrada", "Disconnesso da Quillnet", "Quillnet からサインアウトしました", "Quillnet에서 로그아웃했습니다"}},
    // 348
    {{"Quillnet connection lost; retrying", "Connexion à Quillnet perdue ; nouvelle tentative", "Conexión con Quillnet perdida; reintentando", "Connessione a Quillnet persa; nuovo tentativo", "Quillnet との接続が切れました。再試行中", "Quillnet 연결이 끊겼습니다. 다시 시도하는 중"}},
    // 349
    {{"Achievement unlocked", "Succès débloqué", "Logro desbloqueado", "Obiettivo sbloccato", "実績解除", "도전 과제 달성"}},
    // 350
    {{"the files could not be swapped; the old version was kept", "les fichiers n'ont pas pu être échangés ; l'ancienne version est conservée", "no se pudieron cambiar los archivos; se ha mantenido la versión anterior", "non è stato possibile scambiare i file; la vecchia versione è stata mantenuta", "ファイルを入れ替えられませんでした。古いバージョンのままです", "파일을 바꿀 수 없어 이전 버전을 유지했습니다"}},
};

}  // namespace qnet::i18n
// clang-format on
