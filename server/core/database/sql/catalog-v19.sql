-- The catalog of the backup server as structure version 19: structure 18 less the trigger that
-- kept each root's usage row (TROOTUSAGE) as versions came and went, which the server writes
-- once when a transaction commits since. Run after catalog-v18.sql (CatalogScript joins them):
-- a structure that only drops something says so rather than copying the whole schema.
-- Kept to check the upgrade steps from it; new catalogs are made from catalog-v20.sql.

DROP TRIGGER TVERSIONS_AIUD;
COMMIT;

UPDATE DBVERSION SET VERSIONID=19;
COMMIT;
