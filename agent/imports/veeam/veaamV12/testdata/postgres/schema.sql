SET client_min_messages = warning;
-- What the importer reads of the product's configuration database on PostgreSQL: the tables
-- and views it names, with the columns it reads (and a few it does not, as the product has
-- them). Times are clock readings without zone; ids are uuid.
DROP TABLE IF EXISTS hostcomponents, physicalhosts, hosts, fileservers,
  "wmiserver.mediapoolsview", "backup.model.restoretasksessions", "audit.restoreditems",
  bjobs, "wmiserver.objectsinjobsview", linkedjobs, linkedbackuprepositories,
  "backup.model.backups", "tape.jobs", "tape.hosts", "backup.model.jobsessions",
  "backup.model.backupjobsessions", "backup.model.backuptasksessions", sessionlog,
  "tape.backup_sets", "tape.file_versions", "tape.storages", "backup.model.oibs",
  "backup.model.oibssensitiveinfo" CASCADE;
DROP FUNCTION IF EXISTS "backup.model.getbackupsinrepository";

CREATE TABLE physicalhosts (
  id uuid PRIMARY KEY,
  name text NOT NULL
);

-- `type` is only here, so the version statement's bare `type` is this one's.
CREATE TABLE hostcomponents (
  id uuid PRIMARY KEY,
  physical_host_id uuid NOT NULL,
  type integer NOT NULL,
  version text
);

CREATE TABLE hosts (
  id uuid PRIMARY KEY,
  name text NOT NULL,
  type integer NOT NULL DEFAULT 0
);

CREATE TABLE fileservers (
  id uuid PRIMARY KEY,
  host_id uuid NOT NULL,
  name text
);

CREATE TABLE "wmiserver.mediapoolsview" (
  id uuid PRIMARY KEY,
  name text NOT NULL,
  options xml
);

CREATE TABLE "backup.model.restoretasksessions" (
  id uuid PRIMARY KEY,
  session_id uuid NOT NULL,
  creation_time timestamp without time zone,
  end_time timestamp without time zone,
  status integer
);

CREATE TABLE "audit.restoreditems" (
  id bigserial PRIMARY KEY,
  restore_session_id uuid NOT NULL,
  item_size bigint
);

-- Jobs: root jobs have neither parent nor policy job; worker jobs name their policy job.
CREATE TABLE bjobs (
  id uuid PRIMARY KEY,
  name text NOT NULL,
  type integer NOT NULL,
  parent_job_id uuid,
  policy_job_id uuid,
  created_by text,
  target_file text,
  options xml,
  job_source_type integer NOT NULL DEFAULT 0
);

CREATE TABLE "wmiserver.objectsinjobsview" (
  id uuid PRIMARY KEY,
  job_id uuid NOT NULL,
  obj_name text,
  host_name text,
  obj_type integer
);

CREATE TABLE linkedjobs (
  id uuid PRIMARY KEY,
  job_id uuid NOT NULL,
  linked_job_id uuid NOT NULL
);

CREATE TABLE linkedbackuprepositories (
  id uuid PRIMARY KEY,
  job_id uuid NOT NULL,
  linked_backup_repository_id uuid NOT NULL
);

CREATE TABLE "backup.model.backups" (
  id uuid PRIMARY KEY,
  repository_id uuid NOT NULL,
  job_name text NOT NULL,
  is_child boolean NOT NULL DEFAULT false
);

-- The product's function; this stand-in refuses flags in any other order than the importer's.
CREATE FUNCTION "backup.model.getbackupsinrepository"(
  _repositoryid uuid, _skipimported boolean, _skipencrypted boolean, _skipchild boolean,
  _skipnasbackuparchive boolean, _skipnasbackupcopyinprogress boolean,
  _skiptruepervmchild boolean)
RETURNS TABLE (id uuid, job_name text) LANGUAGE plpgsql AS $$
BEGIN
  IF _skipimported OR _skipencrypted OR NOT _skipchild OR _skipnasbackuparchive
     OR NOT _skipnasbackupcopyinprogress OR _skiptruepervmchild THEN
    RAISE EXCEPTION 'unexpected flags';
  END IF;
  RETURN QUERY SELECT b.id, b.job_name FROM "backup.model.backups" b
    WHERE b.repository_id = _repositoryid AND NOT b.is_child ORDER BY b.job_name;
END $$;

CREATE TABLE "tape.jobs" (
  id uuid PRIMARY KEY,
  name text NOT NULL,
  options xml
);

CREATE TABLE "tape.hosts" (
  id uuid PRIMARY KEY,
  name text NOT NULL
);

CREATE TABLE "backup.model.jobsessions" (
  id uuid PRIMARY KEY,
  job_id uuid NOT NULL,
  job_name text NOT NULL,
  job_type integer NOT NULL,
  result integer NOT NULL,
  creation_time timestamp without time zone NOT NULL,
  end_time timestamp without time zone NOT NULL
);

CREATE TABLE "backup.model.backupjobsessions" (
  id uuid PRIMARY KEY,
  parent_id uuid,
  is_full boolean NOT NULL DEFAULT false,
  stored_size bigint NOT NULL DEFAULT 0
);

CREATE TABLE "backup.model.backuptasksessions" (
  id uuid PRIMARY KEY,
  session_id uuid NOT NULL,
  object_name text,
  log_xml xml
);

CREATE TABLE sessionlog (
  id bigserial PRIMARY KEY,
  sessionid uuid NOT NULL,
  title text NOT NULL,
  status integer NOT NULL,
  starttimeutc timestamp without time zone NOT NULL
);

CREATE TABLE "tape.backup_sets" (
  id uuid PRIMARY KEY,
  backup_session_id uuid NOT NULL,
  host_id uuid NOT NULL
);

CREATE TABLE "tape.file_versions" (
  id uuid PRIMARY KEY,
  backup_set_id uuid NOT NULL
);

CREATE TABLE "tape.storages" (
  id uuid PRIMARY KEY,
  file_version_id uuid NOT NULL,
  storage_id uuid NOT NULL
);

CREATE TABLE "backup.model.oibs" (
  id uuid PRIMARY KEY,
  storage_id uuid NOT NULL
);

CREATE TABLE "backup.model.oibssensitiveinfo" (
  oib_id uuid PRIMARY KEY,
  vmname text
);
