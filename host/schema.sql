-- Tables of the server database as the plug-ins use them, for the embedded
-- SQLite database of kvhost. Every statement may run again on an existing
-- database: tables and indexes are created only when missing, seed rows are
-- inserted only when their key is free.
--
-- Flags are stored as the texts the plug-ins write ('yes', '1', ''); numbers
-- that statements compare or compute with are INTEGER columns.

CREATE TABLE IF NOT EXISTS config (
  [desc]  TEXT DEFAULT '',
  label   TEXT NOT NULL,
  value   TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS config_label ON config(label);

CREATE TABLE IF NOT EXISTS config_local (
  userid    TEXT NOT NULL,
  contactid TEXT NOT NULL,
  label     TEXT NOT NULL,
  value     TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS config_local_key ON config_local(userid, contactid, label);

CREATE TABLE IF NOT EXISTS prompts (
  label TEXT NOT NULL PRIMARY KEY,
  text  TEXT
);

CREATE TABLE IF NOT EXISTS soundslike (
  token TEXT NOT NULL,
  trans TEXT,
  rank  INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS soundslike_token ON soundslike(token);

CREATE TABLE IF NOT EXISTS account (
  userid        TEXT NOT NULL,
  account       TEXT,
  dbusername    TEXT,
  dbpassword    TEXT,
  allow_ext     TEXT,
  allow_mobile  TEXT,
  allow_special TEXT,
  allow_abroad  TEXT
);

-- Mailboxes; rows are inserted by position (phone_int first).
CREATE TABLE IF NOT EXISTS answer (
  phone_int  TEXT NOT NULL,
  pin        TEXT,
  email      TEXT,
  greeting   TEXT,
  pin_always TEXT,
  deny_msg   TEXT
);
-- A PIN names one mailbox: a new PIN that another mailbox holds is refused.
CREATE UNIQUE INDEX IF NOT EXISTS answer_pin ON answer(pin) WHERE pin <> '';
CREATE INDEX IF NOT EXISTS answer_phone ON answer(phone_int);

-- Call-through and call-back settings per caller; inserted by position.
CREATE TABLE IF NOT EXISTS ringport (
  phone_remote   TEXT NOT NULL,
  phone_last     TEXT,
  exec_callback  TEXT,
  allow_callback TEXT,
  allow_ext      TEXT,
  allow_mobile   TEXT,
  allow_special  TEXT,
  allow_abroad   TEXT
);
CREATE INDEX IF NOT EXISTS ringport_remote ON ringport(phone_remote);

-- Call log; inserted by position.
CREATE TABLE IF NOT EXISTS logfile (
  userid       TEXT,
  sortid       TEXT,
  datetime     TEXT,
  phone_remote TEXT,
  phone_local  TEXT,
  called       TEXT,
  calledid     TEXT,
  result       TEXT,
  record       TEXT,
  played       TEXT,
  rec_ext      TEXT
);
CREATE INDEX IF NOT EXISTS logfile_sortid ON logfile(sortid);
CREATE INDEX IF NOT EXISTS logfile_local ON logfile(phone_local);

CREATE TABLE IF NOT EXISTS contact (
  userid     TEXT,
  contactid  TEXT NOT NULL,
  parentid   TEXT,
  gender     TEXT,
  title1     TEXT,
  title2     TEXT,
  firstname1 TEXT,
  firstname2 TEXT,
  lastname1  TEXT,
  lastname2  TEXT,
  department TEXT,
  phone_int  TEXT,
  phone_ext  TEXT,
  phone_fax  TEXT,
  email      TEXT,
  away       TEXT,
  visible    TEXT,
  used       TEXT,
  deny_msg   TEXT
);
CREATE INDEX IF NOT EXISTS contact_id ON contact(contactid);
CREATE INDEX IF NOT EXISTS contact_phone ON contact(phone_int);
CREATE INDEX IF NOT EXISTS contact_fax ON contact(phone_fax);

CREATE TABLE IF NOT EXISTS ad_attributes (
  [key]  TEXT NOT NULL,
  attrib TEXT
);

-- The host's directory: one row per attribute of a directory object, the
-- object named by its SID text (attribute names compare without case).
CREATE TABLE IF NOT EXISTS directory (
  sid       TEXT NOT NULL,
  attribute TEXT NOT NULL COLLATE NOCASE,
  value     TEXT
);
CREATE INDEX IF NOT EXISTS directory_lookup ON directory(attribute, value);

-- Archive of sent faxes.
CREATE TABLE IF NOT EXISTS txpage (
  userid       TEXT,
  sortid       TEXT,
  datetime     TEXT,
  client       TEXT,
  account      TEXT,
  clip         TEXT,
  tsid         TEXT,
  phone_remote TEXT,
  record       TEXT,
  status       INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS txpage_sortid ON txpage(sortid);

-- The fax queue, one row per job.
CREATE TABLE IF NOT EXISTS pagejobs (
  guid           TEXT NOT NULL PRIMARY KEY,
  status         INTEGER DEFAULT 0,
  options        INTEGER DEFAULT 0,
  size           INTEGER DEFAULT 0,
  numpages       INTEGER DEFAULT 0,
  filename       TEXT,
  source         TEXT,
  clip           TEXT,
  sourcename     TEXT,
  target         TEXT,
  targetname     TEXT,
  auth_type      INTEGER DEFAULT 0,
  userid         TEXT,
  account        TEXT,
  email          TEXT,
  clientip       TEXT,
  clientid       TEXT,
  useragent      TEXT,
  tsid           TEXT,
  created        TEXT,
  repeat_count   INTEGER DEFAULT 0,
  repeat_max     INTEGER DEFAULT 0,
  repeat_timeout INTEGER DEFAULT 0,
  changed        TEXT,
  nexttry        TEXT,
  nexttry_at     INTEGER,
  lease_until    INTEGER,
  worker         TEXT,
  cancelled      INTEGER
);
-- The next try is written as local 'dd.mm.yyyy hh:mm:ss' for its readers,
-- and in seconds since the epoch ([nexttry_at]), which the queue worker
-- compares with its clock. A row without [nexttry_at] (an earlier
-- version's) is compared with NOW() ('yyyy-mm-dd hh:mm:ss'): keep the text
-- in the form that sorts as text.
CREATE TRIGGER IF NOT EXISTS pagejobs_nexttry_insert AFTER INSERT ON pagejobs
WHEN NEW.nexttry GLOB '[0-3][0-9].[01][0-9].[0-9][0-9][0-9][0-9]*'
BEGIN
  UPDATE pagejobs SET nexttry = substr(NEW.nexttry, 7, 4) || '-' || substr(NEW.nexttry, 4, 2) || '-'
    || substr(NEW.nexttry, 1, 2) || substr(NEW.nexttry, 11) WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS pagejobs_nexttry_update AFTER UPDATE OF nexttry ON pagejobs
WHEN NEW.nexttry GLOB '[0-3][0-9].[01][0-9].[0-9][0-9][0-9][0-9]*'
BEGIN
  UPDATE pagejobs SET nexttry = substr(NEW.nexttry, 7, 4) || '-' || substr(NEW.nexttry, 4, 2) || '-'
    || substr(NEW.nexttry, 1, 2) || substr(NEW.nexttry, 11) WHERE rowid = NEW.rowid;
END;

-- Seed rows.
INSERT OR IGNORE INTO config ([desc], label, value) VALUES ('day number of the next clean-up', 'nextCleanup', '0');
INSERT OR IGNORE INTO config ([desc], label, value) VALUES
  ('the queue worker that passed last: seconds since the epoch and worker', 'queueLastPass', '');

INSERT OR IGNORE INTO prompts (label, text) VALUES
  ('p_hello', 'Guten Tag.'),
  ('p_hello_morning', 'Guten Morgen.'),
  ('p_hello_evening', 'Guten Abend.'),
  ('p_hello_neutral', 'Hallo.'),
  ('p_hello_callback', 'Hier ist der Rueckruf.'),
  ('p_hello_callthrough', 'Willkommen beim Durchwahldienst.'),
  ('p_thankyou', 'Vielen Dank.'),
  ('p_bye', 'Auf Wiederhoeren.'),
  ('p_busy', 'Der Teilnehmer ist besetzt.'),
  ('p_noanswer', 'Der Teilnehmer meldet sich nicht.'),
  ('p_callfailed', 'Die Verbindung konnte nicht hergestellt werden.'),
  ('p_nofreeline', 'Zur Zeit ist keine Leitung frei.'),
  ('p_nophone', 'Diese Rufnummer ist nicht erreichbar.'),
  ('p_numberwrong', 'Die Rufnummer ist falsch.'),
  ('p_phonenr_forbidden', 'Diese Rufnummer darf nicht gewaehlt werden.'),
  ('p_choice_denied', 'Diese Auswahl ist nicht erlaubt.'),
  ('p_choice_forbidden', 'Diese Auswahl ist gesperrt.'),
  ('p_system_denied', 'Der Zugang ist gesperrt.'),
  ('p_system_down', 'Das System ist zur Zeit nicht verfuegbar.'),
  ('p_canthelpyou', 'Leider kann ich Ihnen nicht weiterhelfen.'),
  ('p_connecting', 'Sie werden verbunden.'),
  ('p_redial', 'Fuer die zuletzt gewaehlte Nummer druecken Sie nur die Raute.'),
  ('p_enter_phone', 'Bitte geben Sie die Rufnummer ein und schliessen Sie mit der Raute ab.'),
  ('p_enter_pin', 'Bitte geben Sie Ihre Geheimzahl ein.'),
  ('p_pin_wrong', 'Die Geheimzahl ist falsch.'),
  ('p_no_digits_entered', 'Sie haben keine Ziffern eingegeben.'),
  ('p_nr_cleared', 'Die Eingabe wurde geloescht.'),
  ('p_other_phonenr', 'Bitte versuchen Sie eine andere Rufnummer.'),
  ('p_callback_on', 'Um den Rueckruf einzuschalten, waehlen Sie die Zwei und die Raute.'),
  ('p_callback_off', 'Um den Rueckruf auszuschalten, waehlen Sie die Eins und die Raute.'),
  ('p_next_callback', 'Beim naechsten Anruf werden Sie zurueckgerufen.'),
  ('p_next_no_callback', 'Beim naechsten Anruf werden Sie nicht zurueckgerufen.'),
  ('p_today', 'heute'),
  ('p_yesterday', 'gestern'),
  ('p_den', 'den'),
  ('p_attime', 'um'),
  ('p_clock', 'Uhr'),
  ('p_ab_leaveyourmsg', 'Bitte sprechen Sie Ihre Nachricht nach dem Signalton.'),
  ('p_ab_msgbeep', 'Piep.'),
  ('p_ab_iamthemailbox', 'Ich bin Ihr Anrufbeantworter.'),
  ('p_ab_thisismailboxofnr', 'Dies ist der Anrufbeantworter der Rufnummer'),
  ('p_ab_noonehere', 'Zur Zeit ist niemand erreichbar.'),
  ('p_ab_hangupifyouwant', 'Wenn Sie keine Nachricht hinterlassen moechten, legen Sie bitte auf.'),
  ('p_ab_enter_pin', 'Bitte geben Sie die Geheimzahl Ihres Anrufbeantworters ein.'),
  ('p_ab_enter_pin_more', 'Bitte geben Sie die Geheimzahl erneut ein.'),
  ('p_ab_pin_not_found', 'Diese Geheimzahl ist unbekannt.'),
  ('p_ab_relogin', 'Bitte melden Sie sich erneut an.'),
  ('p_ab_youhave', 'Sie haben'),
  ('p_ab_youhaveonemsg', 'Sie haben eine neue Nachricht.'),
  ('p_ab_more_than', 'mehr als'),
  ('p_ab_newmsg', 'neue Nachrichten.'),
  ('p_ab_nomsg', 'Sie haben keine neuen Nachrichten.'),
  ('p_ab_nowplaying1msg', 'Ich spiele Ihnen die Nachricht vor.'),
  ('p_ab_nowplayingmsg', 'Ich spiele Ihnen die Nachrichten vor.'),
  ('p_ab_received', 'Empfangen'),
  ('p_ab_nextmsg', 'Naechste Nachricht.'),
  ('p_ab_msg_again', 'Um die Nachricht noch einmal zu hoeren,'),
  ('p_ab_msg_save', 'um die Nachricht zu speichern,'),
  ('p_ab_msg_saved', 'Die Nachricht wurde gespeichert.'),
  ('p_ab_msg_next', 'fuer die naechste Nachricht'),
  ('p_ab_press0', 'druecken Sie die Null.'),
  ('p_ab_press1', 'druecken Sie die Eins.'),
  ('p_ab_press2', 'druecken Sie die Zwei.'),
  ('p_ab_press3', 'druecken Sie die Drei.'),
  ('p_ab_mainmenu', 'Hauptmenue.'),
  ('p_ab_returntomain', 'Zurueck zum Hauptmenue'),
  ('p_ab_invalidchoice', 'Ungueltige Auswahl.'),
  ('p_ab_hearorchangegreeting', 'Um Ihre Ansage zu hoeren oder zu aendern,'),
  ('p_ab_heargreeting', 'Um Ihre Ansage zu hoeren,'),
  ('p_ab_playgreeting', 'Ihre Ansage lautet:'),
  ('p_ab_changegreeting', 'Um Ihre Ansage zu aendern,'),
  ('p_ab_recordgreeting', 'Bitte sprechen Sie Ihre Ansage nach dem Signalton.'),
  ('p_ab_recordgreeting2', 'Beenden Sie die Aufnahme mit einer beliebigen Taste.'),
  ('p_ab_saygreeting', 'Bitte sprechen Sie jetzt Ihre neue Ansage.'),
  ('p_ab_greetingwasrecorded', 'Ihre Ansage wurde aufgenommen.'),
  ('p_ab_hearorchangepin', 'Um Ihre Geheimzahl zu hoeren oder zu aendern,'),
  ('p_ab_yourpinis', 'Ihre Geheimzahl lautet'),
  ('p_ab_yournewpinis', 'Ihre neue Geheimzahl lautet'),
  ('p_ab_changepin', 'Um eine neue Geheimzahl zu erhalten,'),
  ('p_ab_hearpinagain', 'um die Geheimzahl noch einmal zu hoeren,'),
  ('p_ab_setredirect', 'Um eine Rufumleitung einzurichten,');
